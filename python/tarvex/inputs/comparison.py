"""What a scenario's ``[comparison]`` table and ``tarvex compare`` may name: models, regions, defaults.

The names are what users write; the comparison itself (:mod:`tarvex.field.gmm`) calls the models
through the ``pygmm`` package under the class names given here, each within its own range.

Models, by the setting they were made for:

- active shallow crust (NGA-West2): ``BSSA14`` (Boore, Stewart, Seyhan and Atkinson 2014),
  ``CY14`` (Chiou and Youngs 2014), ``ASK14`` (Abrahamson, Silva and Kamai 2014), ``CB14``
  (Campbell and Bozorgnia 2014); they take a ``region`` (see :data:`REGIONS`);
- stable eastern North America: ``AB06`` (Atkinson and Boore 2006), ``PZT11`` (Pezeshk,
  Zandieh and Tavakoli 2011), the defaults there, and ``C03`` (Campbell 2003) and ``TP05``
  (Tavakoli and Pezeshk 2005), hard rock only;
- Europe and the Middle East: ``ASB14`` (Akkar, Sandikkaya and Bommer 2014).

Durations (D5-95) are compared with :data:`DURATION_MODEL`, Afshari and Stewart (2016).

The default list follows the scenario's path-duration model, the one input that names a
tectonic setting: codes 1 and 11 (western North America) the NGA-West2 models, codes 2 and 12
(eastern North America) the eastern ones; code 0 and below (the reference slope) names none, and
the NGA-West2 models are used with a note saying so.
"""

__all__ = [
    "MODELS",
    "NGA_WEST2",
    "EASTERN_NORTH_AMERICA",
    "EUROPE_MIDDLE_EAST",
    "DEFAULT_MODELS",
    "REGIONS",
    "DEFAULT_REGION",
    "DURATION_MODEL",
    "default_models",
    "setting_note",
    "model_names",
]

#: Short name -> pygmm class name.
MODELS = {
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CY14": "ChiouYoungs2014",
    "ASK14": "AbrahamsonSilvaKamai2014",
    "CB14": "CampbellBozorgnia2014",
    "AB06": "AtkinsonBoore2006",
    "PZT11": "PezeshkZandiehTavakoli2011",
    "C03": "Campbell2003",
    "TP05": "TavakoliPezeshk05",
    "ASB14": "AkkarSandikkayaBommer2014",
}
NGA_WEST2 = ("BSSA14", "CY14", "ASK14", "CB14")
EASTERN_NORTH_AMERICA = ("AB06", "PZT11")
EUROPE_MIDDLE_EAST = ("ASB14",)
DEFAULT_MODELS = NGA_WEST2

#: Regions the NGA-West2 models take (each takes some of them; a model without a region's own
#: terms uses its base model, and the comparison says so).
REGIONS = ("global", "california", "china", "italy", "japan", "new_zealand", "taiwan", "turkey")
DEFAULT_REGION = "california"

#: The duration model: short name, pygmm class name.
DURATION_MODEL = ("AS16", "AfshariStewart2016")

_WESTERN_PATHS = (1, 11)
_EASTERN_PATHS = (2, 12)


def model_names(names) -> tuple:
    """Upper-cased model names, checked against :data:`MODELS`; ValueError naming an unknown one."""
    out = tuple(str(name).strip().upper() for name in names)
    if not out:
        raise ValueError(f"give at least one model; known: {', '.join(MODELS)}")
    for name in out:
        if name not in MODELS:
            raise ValueError(f"unknown ground-motion model '{name}'; known: {', '.join(MODELS)}")
    return out


def setting_note(models, path_duration_model) -> str | None:
    """A note when models were chosen for another setting than the scenario's path-duration model names."""
    code = None if path_duration_model is None else int(path_duration_model)
    if code not in _WESTERN_PATHS + _EASTERN_PATHS:
        return None
    suited = default_models(code)[0]
    if set(models) & set(suited):
        return None
    where = "eastern North America" if code in _EASTERN_PATHS else "western North America"
    return (
        f"the path-duration model {code} is that of {where}, whose models are {', '.join(suited)}; "
        f"{', '.join(models)} were made for another setting"
    )


def default_models(path_duration_model) -> tuple[tuple, str | None]:
    """(models, note) for a scenario of this path-duration code (None: unknown); the note says
    why when the setting does not follow from the code."""
    code = None if path_duration_model is None else int(path_duration_model)
    if code in _EASTERN_PATHS:
        return EASTERN_NORTH_AMERICA, None
    if code in _WESTERN_PATHS:
        return NGA_WEST2, None
    said = "names no tectonic setting" if code is not None else "is not recorded in the file"
    return NGA_WEST2, (
        f"the path-duration model {'' if code is None else f'{code} '}{said}: compared with the NGA-West2 models "
        f"(active crust); name others with [comparison] models or --models ({', '.join(MODELS)})"
    )
