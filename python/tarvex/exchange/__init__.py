"""Records and maps for other tools: ObsPy streams, miniSEED, SAC and plain-text files
(``records``), StationXML and QuakeML (``metadata``), ASDF (``asdf``), OpenQuake ground-motion
fields (``openquake``), GeoJSON (``geojson``), the export command's formats (``export``), and hybrid
broadband records merged with low-frequency synthetics (``hybrid``, ``low_frequency``).
"""
