"""Running a station table: on a thread pool (``pool``: :func:`tarvex.run`) or a dask cluster, in
chunks (``chunks``), streamed to disk (``writer``), with interrupts and resume (``session``: the
command line's run).
"""
