"""The ``tarvex export`` and ``tarvex merge`` commands (records for other tools)."""

from __future__ import annotations

import sys
from pathlib import Path

from ..exchange.export import EXPORT_FORMATS, export
from ..exchange.hybrid import MERGE_FORMATS, merge_files
from ..inputs.errors import ScenarioError
from .arguments import positive_float

__all__ = ["add_commands", "COMMANDS", "run_command"]

COMMANDS = ("export", "merge")


def add_commands(commands) -> None:
    """Add ``export`` and ``merge`` to the command line's sub-parsers."""
    export = commands.add_parser(
        "export",
        help="write an output's records (miniSEED, SAC, text, ASDF) or fields (OpenQuake, GeoJSON, GeoTIFF)",
        description="Write a finished output for other tools: its records as miniSEED (one file a station) "
        "or SAC (one file a component), each with StationXML (stations.xml) and QuakeML (event.xml) beside them; "
        "as plain text (time, then N-S, E-W, U-D in cm/s^2: the order of broadband platforms, where the HDF5 "
        "file and ObsPy order E, N, Z); or as one ASDF file (records.h5: waveforms, StationXML, QuakeML). "
        "Or its measures: OpenQuake's ground-motion fields (gmf_data.csv and sites.csv, for gmfs_file and "
        "sites_csv of a scenario damage or risk job), GeoJSON of the stations (stations.geojson), or GeoTIFF "
        "rasters of the station grid's PGA, PGV and PSA (one file a measure, median and ln sigma bands). "
        "miniSEED and SAC need ObsPy (pip install 'tarvex[obspy]'), ASDF pyasdf (pip install 'tarvex[asdf]'), "
        "GeoTIFF rasterio (pip install 'tarvex[raster]').",
    )
    export.add_argument("output", metavar="OUTPUT_DIR", help="a tarvex output folder (or its ground_motion.h5)")
    export.add_argument("--format", choices=EXPORT_FORMATS, default="mseed", help="file format (default: mseed)")
    export.add_argument(
        "--out", metavar="DIR", default=None, help="folder for the files (default: OUTPUT_DIR/<format>)"
    )
    export.add_argument("--network", metavar="NN", default="XX", help="SEED network code (default: XX)")

    merge = commands.add_parser(
        "merge",
        help="merge an output's records with low-frequency synthetics into broadband records",
        description="Hybrid broadband records: low-frequency records (SAC or miniSEED files, read with ObsPy, "
        "or plain-text files as 'tarvex export --format ascii' writes them) below the crossover, the output's "
        "records above it, through a matched zero-phase Butterworth pair whose sum is flat. A file's station is "
        "the one a mapping file (--map) names for it, else the one its station label or file-name stem names; "
        "files of no station are listed and skipped, stations without a file listed and left out. Units come "
        "from the files (plain-text 'units:', SAC kuser0 and idep) or --units; velocity and displacement are "
        "differentiated into acceleration; channels 1/2 are rotated to east and north through SAC's cmpaz. The "
        "merged records span both records' windows and say they are hybrid, with the crossover.",
    )
    merge.add_argument("output", metavar="OUTPUT_DIR", help="a tarvex output folder (or its ground_motion.h5)")
    merge.add_argument("low", metavar="LOW_FILE", nargs="+", help="low-frequency records: files, or folders of them")
    merge.add_argument(
        "--crossover-hz", metavar="F", type=positive_float, default=1.0, help="crossover frequency (default: 1 Hz)"
    )
    merge.add_argument(
        "--format",
        choices=MERGE_FORMATS,
        default="ascii",
        help="format of the merged records; hdf5 writes ground_motion.h5 as a run does (default: ascii)",
    )
    merge.add_argument(
        "--out", metavar="DIR", default=None, help="folder for the merged records (default: OUTPUT_DIR/broadband)"
    )
    merge.add_argument(
        "--units",
        metavar="UNIT",
        default=None,
        help="unit of low-frequency files that state none (e.g. cm/s^2, m/s^2, g, m/s, cm/s, m); "
        "a file that states no unit is refused without it",
    )
    merge.add_argument(
        "--map",
        metavar="CSV",
        default=None,
        help="mapping file: CSV with columns 'file' (file name, stem or station label) and 'station'",
    )


def _folder(output: str) -> Path:
    path = Path(output)
    return path if path.is_dir() else path.parent


def _listed(items: list[str]) -> str:
    return ", ".join(items[:10]) + (", ..." if len(items) > 10 else "")


def run_command(args) -> int:
    try:
        if args.command == "export":
            target = Path(args.out) if args.out else _folder(args.output) / args.format
            written = export(args.output, target, args.format, network=args.network)
            print(f"Wrote {len(written)} {args.format} file{'s' if len(written) != 1 else ''} into {target.resolve()}")
            return 0
        files, links = [], []
        for item in args.low:
            path = Path(item)
            if path.is_symlink():
                raise ValueError(f"{item}: is a symbolic link; give the file or folder it points to")
            if path.is_dir():
                for entry in sorted(path.iterdir()):
                    if entry.is_symlink():  # not followed: it may point anywhere
                        links.append(entry.name)
                    elif entry.is_file() and not entry.name.startswith("."):
                        files.append(entry)
            elif path.is_file():
                files.append(path)
            else:
                raise FileNotFoundError(f"{item}: no such file or folder")
        target = Path(args.out) if args.out else _folder(args.output) / "broadband"
        written, missing, skipped = merge_files(
            args.output, files, target, args.crossover_hz, args.format, units=args.units, mapping=args.map
        )
        if links:
            print(
                f"tarvex: {len(links)} symbolic link{'s' if len(links) != 1 else ''} among the records not followed: "
                f"{_listed(links)}",
                file=sys.stderr,
            )
        if skipped:
            print(
                f"tarvex: {len(skipped)} file{'s' if len(skipped) != 1 else ''} of no station of the output "
                f"skipped: {_listed(skipped)}",
                file=sys.stderr,
            )
        if missing:
            print(
                f"tarvex: {len(missing)} station{'s' if len(missing) != 1 else ''} without low-frequency records "
                f"left out: {_listed(missing)}",
                file=sys.stderr,
            )
        print(
            f"Wrote {len(written)} merged {args.format} file{'s' if len(written) != 1 else ''} "
            f"(crossover {args.crossover_hz:g} Hz) into {target.resolve()}"
        )
        return 0
    except (ValueError, TypeError, ScenarioError) as exc:
        print(f"tarvex: error: {exc}", file=sys.stderr)
        return 2
