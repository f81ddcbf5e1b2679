"""Records and fields for other tools: ObsPy streams and plain-text records (``records``),
StationXML and QuakeML (``metadata``), ASDF (``asdf``), OpenQuake ground-motion fields
(``openquake``), GeoJSON (``geojson``), the formats of ``tarvex export`` (``export``), and hybrid
broadband records merged with low-frequency synthetics (``hybrid``, ``low_frequency``).
"""
