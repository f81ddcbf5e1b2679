"""Everything a run reads, checked with messages that name the file, the line and the field.

``scenario`` (the TOML file), ``srf`` (SRF read and written) and ``slip`` (ruptures as the
simulator takes them), ``rupture`` (ruptures generated for a magnitude) with ``moment`` (the
moment and Mw formula), ``velocity`` (the crust), ``stations`` (station tables and grids),
``origin_time``, ``comparison`` (the models a scenario may name), ``bounds`` (the physical range of
every value), ``plausibility`` (warnings about unusual values), ``errors`` (the readers' one error
type) and ``demo`` with its files in ``data/``.
"""
