"""Records for other tools: ObsPy streams, miniSEED, SAC and plain-text files (``records``), and
hybrid broadband records merged with low-frequency synthetics (``hybrid``).
"""
