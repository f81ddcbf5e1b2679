"""Run OpenQuake's scenario_damage in this process on an export of tarvex's fields.

Run with the Python of the environment `make oq-env` makes. Arguments: the export folder (with
gmf_data.csv, sites.csv, events.csv) and a work folder. One building of taxonomy W a site, then
the engine's calculation; prints a JSON line of what the engine read: its events, its sites, its
PGA per (event, site), and the damage it computed.
"""

import json
import os
import sys
from pathlib import Path

export, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
work.mkdir(parents=True, exist_ok=True)
# The engine's database and data stay in the work folder, and the calculation in this process.
(work / "openquake.cfg").write_text(f"[dbserver]\nfile = {work / 'db.sqlite3'}\n")
os.environ["OQ_CONFIG_FILE"] = str(work / "openquake.cfg")
(work / "oqdata").mkdir(exist_ok=True)
os.environ["OQ_DATADIR"] = str(work / "oqdata")
os.environ["OQ_DISTRIBUTE"] = "no"
# The engine takes only paths relative to the job file: the export's files are copied beside it,
# byte for byte.
for name in ("sites.csv", "gmf_data.csv"):
    (work / name).write_bytes((export / name).read_bytes())
(work / "fragility.xml").write_bytes((Path(__file__).resolve().parent / "fragility.xml").read_bytes())
rows = [line.split(",") for line in (export / "sites.csv").read_text().splitlines()[1:]]
(work / "assets.csv").write_text(
    "id,lon,lat,taxonomy,number,structural\n" + "".join(f"a{r[0]},{r[1]},{r[2]},W,1,1000\n" for r in rows)
)
(work / "exposure.xml").write_text(
    '<?xml version="1.0" encoding="UTF-8"?>\n<nrml xmlns="http://openquake.org/xmlns/nrml/0.5">'
    '<exposureModel id="e" category="buildings" taxonomySource="test"><description>test</description>'
    '<conversions><costTypes><costType name="structural" unit="USD" type="aggregated"/></costTypes></conversions>'
    "<assets>assets.csv</assets></exposureModel></nrml>\n"
)
(work / "job.ini").write_text(
    "[general]\ndescription = tarvex fields\ncalculation_mode = scenario_damage\n"
    "sites_csv = sites.csv\ngmfs_file = gmf_data.csv\n"
    "exposure_file = exposure.xml\nstructural_fragility_file = fragility.xml\n"
    "asset_hazard_distance = 1.0\n"
)

from openquake.calculators.base import run_calc  # noqa: E402
from openquake.commonlib.dbapi import db  # noqa: E402
from openquake.server.db.actions import upgrade_db  # noqa: E402

upgrade_db(db)

calc = run_calc(str(work / "job.ini"))
store = calc.datastore
gmf = store.read_df("gmf_data")
damage = store.read_df("risk_by_event") if "risk_by_event" in store else None
print(
    json.dumps(
        {
            "events": sorted(int(e) for e in store["events"]["id"]),
            "sites": int(len(calc.sitecol.complete)),
            "vs30": [float(v) for v in calc.sitecol.complete.vs30],
            "pga": [[int(e), int(s), float(v)] for e, s, v in zip(gmf.eid, gmf.sid, gmf.PGA)],
            "damaged_events": None if damage is None else sorted({int(e) for e in damage.event_id}),
        }
    )
)
