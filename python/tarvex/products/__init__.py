"""What a run leaves behind and reading it back.

``layout`` (how ground_motion.h5 lays out its arrays), ``outputs`` (the HDF5 file, the CSV table and
the plots of a finished run), ``run_info`` (the event, distances, band and warnings stored with them),
``plots``, ``reader`` (:func:`tarvex.read_output`) and ``comparison`` (a run against the models:
residuals.csv).
"""
