"""Standard metadata of exported records: StationXML of the stations and QuakeML of the event.

StationXML (:func:`station_inventory`, ObsPy ``Inventory``)
    One network, one station per station of the records (SEED code; the full name is the site's
    name), at its latitude and longitude (the decimal numbers of the station table, not their
    single-precision images), elevation 0 m, with its site values (Vs30, Z1.0, Z2.5, where known)
    in the site's description and as elements of tarvex's namespace (``station.extra``); one
    channel per component, with its azimuth and dip (SEED's convention: dip 0 horizontal, -90
    pointing up), the sampling rate, and a flat response from ground acceleration in m/s^2 to the
    stored values (cm/s^2, so a gain of 100 at every frequency):
    ``Stream.remove_response(inventory, output="ACC")`` gives m/s^2. Hybrid broadband records say
    so, with the crossover, in a comment on each channel.

QuakeML (:func:`event_catalog`, ObsPy ``Catalog``)
    One simulated event, named by its event id (:mod:`tarvex.exchange.event_ids`): the origin
    (origin time, hypocentre latitude, longitude and depth), the moment magnitude (Mw, rounded as
    catalogues print it) and a focal mechanism of the strike, dip and rake of the segment with the
    largest share of the moment, as the first nodal plane, with its auxiliary plane and the
    scalar moment, all taken from the output file's ``event`` group; see :func:`event_catalog` for
    how the event is marked simulated.
"""

from __future__ import annotations

import math

import numpy as np

from .._version import __version__
from .event_ids import event_id, resource_id
from .records import _obspy, decimal_coordinate

__all__ = ["station_inventory", "event_catalog", "decimal_coordinate", "site_values", "SOURCE", "SITE_VALUES"]

SOURCE = f"tarvex {__version__}"
#: Stored values per m/s^2: the records are in cm/s^2.
_GAIN_PER_M_S2 = 100.0
_DIP = {"E": 0.0, "N": 0.0, "Z": -90.0}


def _hybrid_comment(crossover_hz: float) -> str:
    return (
        f"hybrid broadband record: low-frequency synthetics below {crossover_hz:g} Hz, "
        f"tarvex above, crossover {crossover_hz:g} Hz"
    )


#: XML namespace of the site values tarvex adds to StationXML stations.
TARVEX_NAMESPACE = "https://tarvex.invalid/ns#"
#: The site values a station may carry, with their units, as StationXML and ASDF show them.
SITE_VALUES = {"vs30_m_s": ("Vs30", "m/s"), "z1_0_km": ("Z1.0", "km"), "z2_5_km": ("Z2.5", "km")}


def site_values(values) -> dict:
    """The finite site values (:data:`SITE_VALUES`) among ``values`` (a mapping), by name."""
    found = {}
    for key in SITE_VALUES:
        value = values.get(key) if hasattr(values, "get") else None
        if value is not None and math.isfinite(float(value)):
            found[key] = float(value)
    return found


def _site_text(site: dict) -> str:
    return "; ".join(f"{SITE_VALUES[k][0]} {v:g} {SITE_VALUES[k][1]}" for k, v in site.items())


def station_inventory(stream):
    """The StationXML ``Inventory`` of the traces of ``stream`` as :func:`tarvex.to_obspy` makes them."""
    _obspy()  # a clear message when ObsPy is missing
    from obspy.core.inventory import Channel, Comment, Inventory, Network, Site, Station
    from obspy.core.inventory.response import Response

    response = Response.from_paz(
        zeros=[],
        poles=[],
        stage_gain=_GAIN_PER_M_S2,
        stage_gain_frequency=1.0,
        input_units="M/S**2",
        output_units="COUNTS",
        normalization_frequency=1.0,
    )
    networks: dict[str, object] = {}
    stations: dict[tuple, object] = {}
    for trace in stream:
        stats = trace.stats
        coordinates = stats.coordinates
        network = networks.get(stats.network)
        if network is None:
            network = networks[stats.network] = Network(
                code=stats.network, description="simulated ground motion (tarvex)"
            )
        key = (stats.network, stats.station)
        station = stations.get(key)
        if station is None:
            site = site_values(stats.tarvex)
            station = stations[key] = Station(
                code=stats.station,
                latitude=decimal_coordinate(coordinates.latitude),
                longitude=decimal_coordinate(coordinates.longitude),
                elevation=coordinates.elevation,
                site=Site(name=stats.tarvex.name, description=_site_text(site) or None),
                creation_date=stats.starttime,
            )
            if site:
                station.extra = {
                    key: {"value": f"{value:g}", "namespace": TARVEX_NAMESPACE} for key, value in site.items()
                }
            network.stations.append(station)
        orientation = stats.channel[-1]
        azimuth = float(stats.sac.cmpaz) if orientation != "Z" else 0.0
        channel = Channel(
            code=stats.channel,
            location_code=stats.location,
            latitude=station.latitude,
            longitude=station.longitude,
            elevation=coordinates.elevation,
            depth=0.0,
            azimuth=azimuth,
            dip=_DIP[orientation],
            sample_rate=stats.sampling_rate,
            start_date=stats.starttime,
            response=response,
            types=["GEOPHYSICAL"],
            description=f"simulated acceleration, component {stats.tarvex.component}, stored in cm/s^2",
        )
        if stats.tarvex.get("hybrid"):
            channel.comments.append(Comment(value=_hybrid_comment(float(stats.tarvex.crossover_hz))))
        station.channels.append(channel)
    return Inventory(networks=list(networks.values()), source=SOURCE, sender=SOURCE, module=SOURCE)


def _number(event: dict, key: str) -> float | None:
    value = event.get(key)
    if isinstance(value, (int, float, np.integer, np.floating)) and math.isfinite(float(value)):
        return float(value)
    return None


#: Decimals of a catalogue's moment magnitude (as ComCat and the ISC print Mw: 6.02).
MAGNITUDE_DECIMALS = 2
#: The method of the magnitude: Mw from the scalar moment, Hanks and Kanamori (1979).
MAGNITUDE_METHOD = "smi:local/tarvex/method/moment_magnitude_hanks_kanamori_1979"
#: The method of the origin: a hypocentre given by the scenario, not located from arrivals.
ORIGIN_METHOD = "smi:local/tarvex/method/scenario_hypocentre"


def event_catalog(
    event: dict,
    origin_time,
    name: str = "tarvex",
    *,
    rupture: int = 0,
    noise: int = 0,
    created=None,
):
    """The QuakeML ``Catalog`` of one simulated event from an output file's ``event`` attributes
    and the origin time; None when the file gives no hypocentre.

    The event is ``smi:local/<event id>`` (:func:`tarvex.exchange.event_ids.event_id` of the
    scenario ``name``, rupture realisation ``rupture`` and noise realisation ``noise``), its origin
    and magnitude ``.../origin`` and ``.../magnitude`` under it. QuakeML has no word for a
    simulated event: the origin is marked ``evaluation_mode`` automatic (made by a program, no
    analyst), its depth type ``operator assigned`` and its method the scenario's hypocentre
    (:data:`ORIGIN_METHOD`), and a comment on the event says it is simulated. The magnitude is Mw
    to :data:`MAGNITUDE_DECIMALS` decimals, method :data:`MAGNITUDE_METHOD`. Every element's
    creation info names tarvex and, with ``created`` (a UTC time), when the records were made.
    """
    obspy = _obspy()
    from obspy.core.event import (
        Catalog,
        Comment,
        CreationInfo,
        Event,
        EventDescription,
        FocalMechanism,
        Magnitude,
        MomentTensor,
        NodalPlane,
        NodalPlanes,
        Origin,
        ResourceIdentifier,
    )
    from obspy.imaging.beachball import aux_plane

    latitude = _number(event, "hypocentre_latitude_deg")
    longitude = _number(event, "hypocentre_longitude_deg")
    depth = _number(event, "hypocentre_depth_km")
    if latitude is None or longitude is None or depth is None:
        return None
    identifier = event_id(name, rupture, noise)
    prefix = resource_id(identifier)
    info = CreationInfo(
        agency_id="tarvex",
        author=SOURCE,
        version=__version__,
        creation_time=None if created is None else obspy.UTCDateTime(created),
    )
    origin = Origin(
        resource_id=ResourceIdentifier(f"{prefix}/origin"),
        time=obspy.UTCDateTime(origin_time),
        # To 0.1 m: a hypocentre computed in double precision would print as 34.99999999999999.
        latitude=round(decimal_coordinate(latitude), 6),
        longitude=round(decimal_coordinate(longitude), 6),
        depth=round(depth * 1000.0, 1),  # QuakeML depths are in metres
        depth_type="operator assigned",
        origin_type="hypocenter",
        method_id=ResourceIdentifier(ORIGIN_METHOD),
        evaluation_mode="automatic",
        creation_info=info,
    )
    result = Event(
        resource_id=ResourceIdentifier(prefix),
        event_type="earthquake",
        origins=[origin],
        preferred_origin_id=origin.resource_id,
        event_descriptions=[
            EventDescription(text=f"scenario {name}, simulated by tarvex", type="earthquake name"),
        ],
        comments=[
            Comment(
                text=(
                    f"simulated event, not an observed earthquake: scenario {name}, rupture realisation "
                    f"{int(rupture)}, noise realisation {int(noise)} ({SOURCE})"
                ),
                resource_id=ResourceIdentifier(f"{prefix}/comment"),
            )
        ],
        creation_info=info,
    )
    magnitude = _number(event, "magnitude_mw")
    if magnitude is not None:
        result.magnitudes.append(
            Magnitude(
                resource_id=ResourceIdentifier(f"{prefix}/magnitude"),
                mag=round(magnitude, MAGNITUDE_DECIMALS),
                magnitude_type="Mw",
                method_id=ResourceIdentifier(MAGNITUDE_METHOD),
                origin_id=origin.resource_id,
                evaluation_mode="automatic",
                creation_info=info,
            )
        )
        result.preferred_magnitude_id = result.magnitudes[0].resource_id
    strike, dip, rake = (_number(event, key) for key in ("strike_deg", "dip_deg", "rake_deg"))
    if None not in (strike, dip, rake):
        strike2, dip2, rake2 = aux_plane(strike, dip, rake)
        mechanism = FocalMechanism(
            resource_id=ResourceIdentifier(f"{prefix}/focal_mechanism"),
            triggering_origin_id=origin.resource_id,
            nodal_planes=NodalPlanes(
                nodal_plane_1=NodalPlane(strike=strike % 360.0, dip=dip, rake=rake),
                nodal_plane_2=NodalPlane(strike=float(strike2) % 360.0, dip=float(dip2), rake=float(rake2)),
                preferred_plane=1,
            ),
            evaluation_mode="automatic",
            creation_info=info,
        )
        moment = _number(event, "moment_n_m")
        if moment is not None:
            mechanism.moment_tensor = MomentTensor(
                resource_id=ResourceIdentifier(f"{prefix}/moment_tensor"),
                derived_origin_id=origin.resource_id,
                scalar_moment=moment,
            )
        result.focal_mechanisms.append(mechanism)
        result.preferred_focal_mechanism_id = mechanism.resource_id
    return Catalog(events=[result], creator=info, description=f"tarvex scenario {name}")
