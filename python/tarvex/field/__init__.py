"""The earthquake in the field's terms: ``event`` (moment, magnitude, hypocentre, mechanism),
``gmm`` (the ground-motion models of the comparison, through pygmm) and ``site`` (each station's
own ground: the BSSA14 site term and the filter that applies it to a record).
"""
