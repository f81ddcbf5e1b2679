"""Standard metadata of exported records: StationXML of the stations and QuakeML of the event.

StationXML (:func:`station_inventory`, ObsPy ``Inventory``)
    One network, one station per station of the records (SEED code; the full name is the site's
    name), at its latitude and longitude, elevation 0 m; one channel per component, with its
    azimuth and dip (SEED's convention: dip 0 horizontal, -90 pointing up), the sampling rate,
    and a flat response from ground acceleration in m/s^2 to the stored values (cm/s^2, so a
    gain of 100 at every frequency): ``Stream.remove_response(inventory, output="ACC")`` gives
    m/s^2. Hybrid broadband records say so, with the crossover, in a comment on each channel.

QuakeML (:func:`event_catalog`, ObsPy ``Catalog``)
    One event: the origin (origin time, hypocentre latitude, longitude and depth), the moment
    magnitude (type Mw) and a focal mechanism of the strike, dip and rake of the segment with the
    largest share of the moment, as the first nodal plane, with its auxiliary plane and the
    scalar moment, all taken from the output file's ``event`` group.
"""

from __future__ import annotations

import math

import numpy as np

from .._version import __version__
from .records import _obspy

__all__ = ["station_inventory", "event_catalog", "SOURCE"]

SOURCE = f"tarvex {__version__}"
#: Stored values per m/s^2: the records are in cm/s^2.
_GAIN_PER_M_S2 = 100.0
_DIP = {"E": 0.0, "N": 0.0, "Z": -90.0}


def _hybrid_comment(crossover_hz: float) -> str:
    return (
        f"hybrid broadband record: low-frequency synthetics below {crossover_hz:g} Hz, "
        f"tarvex above, crossover {crossover_hz:g} Hz"
    )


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
            station = stations[key] = Station(
                code=stats.station,
                latitude=coordinates.latitude,
                longitude=coordinates.longitude,
                elevation=coordinates.elevation,
                site=Site(name=stats.tarvex.name),
                creation_date=stats.starttime,
            )
            network.stations.append(station)
        orientation = stats.channel[-1]
        azimuth = float(stats.sac.cmpaz) if orientation != "Z" else 0.0
        channel = Channel(
            code=stats.channel,
            location_code=stats.location,
            latitude=coordinates.latitude,
            longitude=coordinates.longitude,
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


def event_catalog(event: dict, origin_time, name: str = "tarvex"):
    """The QuakeML ``Catalog`` of one event from an output file's ``event`` attributes and the
    origin time; None when the file gives no hypocentre."""
    obspy = _obspy()
    from obspy.core.event import (
        Catalog,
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
    prefix = f"smi:local/tarvex/{name}"
    info = CreationInfo(agency_id="tarvex", author=SOURCE)
    origin = Origin(
        resource_id=ResourceIdentifier(f"{prefix}/origin"),
        time=obspy.UTCDateTime(origin_time),
        latitude=latitude,
        longitude=longitude,
        depth=depth * 1000.0,  # QuakeML depths are in metres
        evaluation_mode="manual",
        creation_info=info,
    )
    result = Event(
        resource_id=ResourceIdentifier(f"{prefix}/event"),
        event_type="earthquake",
        event_type_certainty="known",
        origins=[origin],
        preferred_origin_id=origin.resource_id,
        event_descriptions=[EventDescription(text=f"scenario {name}, simulated by tarvex", type="earthquake name")],
        creation_info=info,
    )
    magnitude = _number(event, "magnitude_mw")
    if magnitude is not None:
        result.magnitudes.append(
            Magnitude(
                resource_id=ResourceIdentifier(f"{prefix}/magnitude"),
                mag=magnitude,
                magnitude_type="Mw",
                origin_id=origin.resource_id,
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
