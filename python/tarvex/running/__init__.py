"""Running a station table: the one run loop over threads or a dask cluster (``loop``), with
:func:`tarvex.run` on top (``pool``), chunks, seeds and hashes (``chunks``), the streamed writer
(``writer``), the command line's run with interrupts and resume (``session``) and realisations over
ruptures (``realisations``).
"""
