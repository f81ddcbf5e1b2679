"""The earthquake in the field's terms: ``event`` (moment, magnitude, hypocentre, mechanism) and
``gmm`` (the ground-motion models of the comparison, through pygmm).
"""
