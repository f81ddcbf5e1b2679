"""The numerical foundations: the compiled modules (``native``), intensity measures of records
(``measures``) and faults and stations on the WGS84 ellipsoid (``geometry``).

Every other room builds on these; they import nothing else of tarvex.
"""
