"""The ground-motion models a scenario's ``[comparison]`` table and ``tarvex compare`` may name.

The names are what users write; the comparison itself (:mod:`tarvex.field.gmm`) calls the models
through the ``pygmm`` package under the class names given here.
"""

__all__ = ["MODELS", "DEFAULT_MODELS"]

#: Short name -> pygmm class name.
MODELS = {
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CY14": "ChiouYoungs2014",
    "ASK14": "AbrahamsonSilvaKamai2014",
    "CB14": "CampbellBozorgnia2014",
}
DEFAULT_MODELS = tuple(MODELS)
