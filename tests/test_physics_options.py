"""Physics beyond the method (tarvex.Physics): each option against an independent truth, and the
options off giving the method's traces bit for bit."""

import numpy as np
import pytest

from conftest import SOURCE_KWARGS, grid, segment_kwargs, velocity_kwargs

tx = pytest.importorskip("_tarvex")
tarvex = pytest.importorskip("tarvex")
physics_module = pytest.importorskip("tarvex._physics")

from tarvex.core.physics import with_physics  # noqa: E402

CRUST = dict(vp=(6.0, 8.0), vs=(3.5, 4.6), rho=(2.7, 3.3), moho_km=40.0)
SUBFAULT_DEPTH_KM = 5.5  # centre of the single 1 km subfault whose top is at 5 km


def one_subfault_simulator(rayset, slip_cm=50.0):
    """One 1 km subfault in a 40 km crust over a faster half-space, rupturing at time 0; its path
    duration grows by 0.063 s/km (path-duration model 0)."""
    shape = (1, 1)
    segment = tx.FaultSegment(
        **segment_kwargs(
            slip=grid(slip_cm, shape),
            rise_time_s=grid(0.5, shape),
            rupture_time_s=grid(0.0, shape),
            stress_drop_bars=grid(50.0, shape),
        )
    )
    config = tx.HfConfig(
        source=tx.SourceParameters(**SOURCE_KWARGS),
        path=tx.PathParameters(rayset=list(rayset), path_duration_model=0),
        site=tx.SiteParameters(fmax_hz=25.0),
        record=tx.RecordParameters(duration_s=120.0, dt=0.02),
    )
    return tx.Simulator(config, tx.SlipModel([segment]), tx.VelocityModel1D(**velocity_kwargs()))


def stations(distances_km):
    n = len(distances_km)
    return dict(
        latitude_deg=np.zeros(n, np.float32),
        longitude_deg=(np.asarray(distances_km) / 111.19).astype(np.float32),
        station_seed=np.arange(1, n + 1, dtype=np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )


def gains(simulator, physics, batch):
    """Peak of each trace with the options over its peak without: (station, component)."""
    plain = np.abs(simulator.run_stations(**batch)).max(axis=2)
    scaled = np.abs(with_physics(simulator, physics).run_stations(**batch)).max(axis=2)
    return (scaled / plain).T


DISTANCES_KM = [15.0, 60.0, 100.0, 200.0]


@pytest.fixture(scope="module")
def straight_ray_lengths():
    """Each station's ray length, read back through the law G(R) = 1 (whose factor G(R) R is R)."""
    simulator = one_subfault_simulator(rayset=(0,))
    lengths = gains(simulator, tarvex.Physics(spreading_exponents=(0.0,)), stations(DISTANCES_KM))
    assert np.allclose(lengths, lengths[:, :1], rtol=1e-6)  # the same factor on every component
    return lengths[:, 0]


def ab06(r):
    return np.where(r <= 70, r**-1.3, np.where(r <= 140, 70**-1.3, 70**-1.3 * (r / 140) ** -0.5))


def rhm99(r):
    return np.where(r <= 40, 1 / r, 40**-1.0 * (r / 40) ** -0.5)


@pytest.mark.parametrize(
    ("physics", "closed_form"),
    [
        (tarvex.Physics(spreading="AB06"), ab06),
        (tarvex.Physics(spreading="RHM99"), rhm99),
        (
            tarvex.Physics(spreading_hinges_km=(30.0,), spreading_exponents=(2.0, 0.5)),
            lambda r: np.where(r <= 30, r**-2.0, 30**-2.0 * (r / 30) ** -0.5),
        ),
    ],
    ids=["AB06", "RHM99", "custom"],
)
def test_spreading_scales_each_ray_by_the_law_over_one_over_r(straight_ray_lengths, physics, closed_form):
    r = straight_ray_lengths
    assert r == pytest.approx(np.hypot(DISTANCES_KM, SUBFAULT_DEPTH_KM), rel=2e-3)  # the slant distance
    simulator = one_subfault_simulator(rayset=(0,))
    measured = gains(simulator, physics, stations(DISTANCES_KM))
    expected = closed_form(r) * r
    assert measured == pytest.approx(np.repeat(expected[:, None], 3, axis=1), rel=1e-5)


def vertical_slowness(v, p):
    return np.sqrt(complex(1 / v**2 - p**2))


def sh_coefficient(p):
    (_, _), (b1, b2), (r1, r2) = CRUST["vp"], CRUST["vs"], CRUST["rho"]
    a = r1 * b1**2 * vertical_slowness(b1, p)
    b = r2 * b2**2 * vertical_slowness(b2, p)
    return abs((a - b) / (a + b))


def sv_coefficient(p):
    """|S-to-S| at the Moho from the four boundary conditions (displacement and traction continuous),
    solved as a linear system: no closed form involved."""
    (a1, a2), (b1, b2), (r1, r2) = CRUST["vp"], CRUST["vs"], CRUST["rho"]
    mu1, mu2 = r1 * b1**2, r2 * b2**2
    lam1, lam2 = r1 * a1**2 - 2 * mu1, r2 * a2**2 - 2 * mu2
    x1, x2 = vertical_slowness(a1, p), vertical_slowness(a2, p)
    e1, e2 = vertical_slowness(b1, p), vertical_slowness(b2, p)

    def column(q, d, lam, mu, sign=1):
        # displacement (ux, uz) and traction (txz, tzz) of a plane wave with slowness (p, q), polarisation d
        ux, uz = d
        return sign * np.array([ux, uz, mu * (q * ux + p * uz), lam * (p * ux + q * uz) + 2 * mu * q * uz])

    incident = column(e1, (e1 * b1, -p * b1), lam1, mu1)
    unknowns = np.stack(
        [
            column(-x1, (p * a1, -x1 * a1), lam1, mu1),  # reflected P
            column(-e1, (e1 * b1, p * b1), lam1, mu1),  # reflected S
            column(x2, (p * a2, x2 * a2), lam2, mu2, -1),  # transmitted P
            column(e2, (e2 * b2, -p * b2), lam2, mu2, -1),  # transmitted S
        ],
        axis=1,
    )
    return abs(np.linalg.solve(unknowns, -incident)[1])


@pytest.mark.parametrize("distance_km", [10.0, 60.0, 150.0])
def test_reflection_scales_the_moho_reflection_by_its_coefficients(distance_km):
    """Horizontals by |SH|, the vertical by |SV-SV|, for the reflected ray's own ray parameter."""
    straight = one_subfault_simulator(rayset=(0,))
    slant = gains(straight, tarvex.Physics(spreading_exponents=(0.0,)), stations([distance_km]))[0, 0]
    horizontal = np.sqrt(slant**2 - SUBFAULT_DEPTH_KM**2)
    # down from the source to the Moho and back up to the surface, through one homogeneous layer
    vertical = (CRUST["moho_km"] - SUBFAULT_DEPTH_KM) + CRUST["moho_km"]
    p = np.sin(np.arctan2(horizontal, vertical)) / CRUST["vs"][0]
    measured = gains(one_subfault_simulator(rayset=(2,)), tarvex.Physics(reflection=True), stations([distance_km]))[0]
    expected = [sh_coefficient(p), sh_coefficient(p), sv_coefficient(p)]
    assert measured == pytest.approx(expected, rel=2e-3)
    if p > 1 / CRUST["vs"][1]:  # beyond the critical angle both are total
        assert measured == pytest.approx([1.0, 1.0, 1.0], rel=1e-5)


def test_reflection_leaves_the_direct_ray_alone():
    simulator = one_subfault_simulator(rayset=(1,))
    assert gains(simulator, tarvex.Physics(reflection=True), stations([20.0])) == pytest.approx(
        np.ones((1, 3)), rel=1e-6
    )


def test_options_off_give_the_method_bit_for_bit():
    simulator = one_subfault_simulator(rayset=(0, 1, 2))
    batch = stations([5.0, 30.0, 120.0])
    off = physics_module.run_stations(
        simulator, spreading_hinges_km=[], spreading_exponents=[], reflection=False, **batch
    )
    assert np.array_equal(off, simulator.run_stations(**batch))
    assert with_physics(simulator, tarvex.Physics()) is simulator


@pytest.mark.parametrize(
    ("table", "message"),
    [
        ({"spreading": "XYZ"}, "unknown law 'XYZ'"),
        ({"spreading": "AB06", "spreading_exponents": [1.0]}, "not both"),
        ({"spreading_hinges_km": [70.0], "spreading_exponents": [1.3]}, "one entry more"),
        ({"spreading_hinges_km": [70.0, 50.0], "spreading_exponents": [1.3, 0, 0.5]}, "positive and increasing"),
        ({"spreading_hinges_km": [70.0]}, "needs spreading_exponents"),
        ({"reflection": "yes"}, "must be true or false"),
        ({"spreading_exponent": [1.0]}, "unknown key"),
    ],
)
def test_physics_table_errors_name_the_key(tmp_path, table, message):
    from conftest import TOML, write_tiny

    lines = "\n".join(f"{key} = {value!r}".replace("'", '"').replace("True", "true") for key, value in table.items())
    path = write_tiny(tmp_path, toml=TOML + f"\n[physics]\n{lines}\n")
    with pytest.raises(tarvex.ScenarioError, match=message) as caught:
        tarvex.load_scenario(path)
    assert "physics" in str(caught.value)


def test_physics_table_reaches_the_run_and_the_hash(tmp_path):
    from conftest import TOML, write_tiny
    from tarvex.running.chunks import simulation_hash

    for name in "abc":
        (tmp_path / name).mkdir()
    plain = tarvex.load_scenario(write_tiny(tmp_path / "a", toml=TOML))
    eastern = tarvex.load_scenario(write_tiny(tmp_path / "b", toml=TOML + '\n[physics]\nspreading = "AB06"\n'))
    off = tarvex.load_scenario(write_tiny(tmp_path / "c", toml=TOML + "\n[physics]\nreflection = false\n"))
    assert eastern.physics == tarvex.Physics(spreading="AB06")
    assert simulation_hash(off) == simulation_hash(plain) != simulation_hash(eastern)
    by_table = tarvex.run(eastern, progress=False, threads=1)
    by_argument = tarvex.run(plain, progress=False, threads=1, physics=tarvex.Physics(spreading="AB06"))
    assert np.array_equal(by_table, by_argument)
    assert not np.array_equal(by_table, tarvex.run(plain, progress=False, threads=1))


def pp_coefficient(p):
    """|P-to-P| at the Moho from the same boundary conditions, for an incident P."""
    (a1, a2), (b1, b2), (r1, r2) = CRUST["vp"], CRUST["vs"], CRUST["rho"]
    mu1, mu2 = r1 * b1**2, r2 * b2**2
    lam1, lam2 = r1 * a1**2 - 2 * mu1, r2 * a2**2 - 2 * mu2
    x1, x2 = vertical_slowness(a1, p), vertical_slowness(a2, p)
    e1, e2 = vertical_slowness(b1, p), vertical_slowness(b2, p)

    def column(q, d, lam, mu, sign=1):
        ux, uz = d
        return sign * np.array([ux, uz, mu * (q * ux + p * uz), lam * (p * ux + q * uz) + 2 * mu * q * uz])

    incident = column(x1, (p * a1, x1 * a1), lam1, mu1)
    unknowns = np.stack(
        [
            column(-x1, (p * a1, -x1 * a1), lam1, mu1),
            column(-e1, (e1 * b1, p * b1), lam1, mu1),
            column(x2, (p * a2, x2 * a2), lam2, mu2, -1),
            column(e2, (e2 * b2, -p * b2), lam2, mu2, -1),
        ],
        axis=1,
    )
    return abs(np.linalg.solve(unknowns, -incident)[0])


def p_part(simulator, batch, **options):
    """The P arrivals alone: the traces with P waves less those without (the S part is the same)."""
    with_p = with_physics(simulator, tarvex.Physics(p_waves=True, **options)).run_stations(**batch)
    without = with_physics(simulator, tarvex.Physics(**options)).run_stations(**batch)
    return with_p.astype(np.float64) - without


def first_sample(trace):
    return int(np.flatnonzero(trace)[0])


@pytest.mark.parametrize("distance_km", [8.0, 40.0])
def test_p_arrival_is_shared_by_incidence_and_arrives_at_the_p_time(straight_ray_lengths, distance_km):
    """A direct P through one layer: east / vertical = tan i with tan i = X / depth (the station is
    due east, so north takes nothing); it starts (R/beta - R/alpha) before the S arrival."""
    simulator = one_subfault_simulator(rayset=(1,))
    batch = stations([distance_km])
    p = p_part(simulator, batch)[:, 0]
    slant = gains(one_subfault_simulator((0,)), tarvex.Physics(spreading_exponents=(0.0,)), batch)[0, 0]
    horizontal = np.sqrt(slant**2 - SUBFAULT_DEPTH_KM**2)
    east, north, vertical = np.abs(p).max(axis=1)
    assert east / vertical == pytest.approx(horizontal / SUBFAULT_DEPTH_KM, rel=2e-3)
    assert north / vertical < 1e-3
    s = simulator.run_stations(**batch)[2, 0]
    lead_s = (first_sample(s) - first_sample(p[2])) * 0.02
    assert lead_s == pytest.approx(slant / CRUST["vs"][0] - slant / CRUST["vp"][0], abs=0.021)


@pytest.mark.parametrize("distance_km", [10.0, 60.0])
def test_p_moho_reflection_scales_by_the_pp_coefficient(distance_km):
    simulator = one_subfault_simulator(rayset=(2,))
    batch = stations([distance_km])
    plain = np.abs(p_part(simulator, batch)).max(axis=2)
    reflected = np.abs(p_part(simulator, batch, reflection=True)).max(axis=2)
    slant = gains(one_subfault_simulator((0,)), tarvex.Physics(spreading_exponents=(0.0,)), batch)[0, 0]
    horizontal = np.sqrt(slant**2 - SUBFAULT_DEPTH_KM**2)
    vertical = (CRUST["moho_km"] - SUBFAULT_DEPTH_KM) + CRUST["moho_km"]
    p = np.sin(np.arctan2(horizontal, vertical)) / CRUST["vp"][0]
    assert reflected[[0, 2], 0] / plain[[0, 2], 0] == pytest.approx([pp_coefficient(p)] * 2, rel=2e-3)


def window_s(traces, slant_km):
    """The S window's length from where it starts: its envelope peaks at the S travel time, a fifth
    of the window after its start (to a sample)."""
    return (slant_km / CRUST["vs"][0] - first_sample(traces[1, 0]) * 0.02) / 0.2


def test_path_duration_scale_and_subfault_duration_set_the_windows(straight_ray_lengths):
    slant = straight_ray_lengths[1]
    batch = stations([DISTANCES_KM[1]])
    own = {
        (slip, scale): window_s(
            with_physics(
                one_subfault_simulator((1,), slip), tarvex.Physics(subfault_duration=True, path_duration_scale=scale)
            ).run_stations(**batch),
            slant,
        )
        for slip in (50.0, 200.0)
        for scale in (0.0, 2.0)
    }
    # the path duration 0.063 s/km x R, doubled, times 2.12; a sample is 0.1 s of window
    assert own[50.0, 2.0] - own[50.0, 0.0] == pytest.approx(2.12 * 2 * 0.063 * slant, abs=0.21)
    # a subfault's own duration does not grow with the fault's moment ...
    assert own[200.0, 0.0] == own[50.0, 0.0]
    # ... the method's does, as the square root of the moment
    event = {slip: window_s(one_subfault_simulator((1,), slip).run_stations(**batch), slant) for slip in (50.0, 200.0)}
    path = 2.12 * 0.063 * slant
    assert (event[200.0] - path) / (event[50.0] - path) == pytest.approx(2.0, abs=0.5 / float(event[50.0] - path))
