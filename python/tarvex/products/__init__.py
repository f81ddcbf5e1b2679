"""What a run leaves behind and reading it back.

``layout`` (how ground_motion.h5 lays out its arrays), ``outputs`` (the HDF5 file, the CSV table and
the plots of a finished run), ``run_info`` (the event, distances, band and warnings stored with them),
``plots``, ``reader`` (the one reader of outputs, :func:`tarvex.read_output`), ``folder`` (an output
folder's lock, staging and putting files in place), ``comparison`` (a run against the models:
residuals.csv) and ``scatter`` (the spread of the measures across rupture realisations).
"""
