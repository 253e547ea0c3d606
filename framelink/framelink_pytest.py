"""framelink's pytest plugin: cables for tests, with no socat and no hardware.

Installed with framelink and found by pytest through its ``pytest11`` entry
point, so a test only names the fixtures:

    def test_echo(framelink_cable):
        with framelink.Link(framelink_cable.a) as host, framelink.Link(framelink_cable.b) as board:
            ...

    def test_survives_a_bad_line(framelink_cable_factory):
        cable = framelink_cable_factory(damage=framelink.Damage(flip=0.01, lose=0.01), seed=7)
        ...

Every cable a test made is closed when the test ends.  When a test fails,
its report names the seed of each cable it made, so the same line can be
had again with ``seed=``.
"""

import pytest

import framelink

# (a, b, seed) of each cable a test made, for its report.
_seeds = pytest.StashKey()


@pytest.fixture
def framelink_cable_factory(request):
    """framelink_cable_factory(damage=None, seed=None) -> framelink.Cable:
    makes cables (framelink.cable's arguments) that close after the test."""
    made = []

    def make(damage=None, seed=None):
        cable = framelink.cable(damage, seed=seed)
        made.append(cable)
        request.node.stash.setdefault(_seeds, []).append((cable.a, cable.b, cable.seed))
        return cable

    yield make
    for cable in made:
        cable.close()


@pytest.fixture
def framelink_cable(framelink_cable_factory):
    """A clean framelink.Cable: its ends are .a and .b."""
    return framelink_cable_factory()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    seeds = item.stash.get(_seeds, None)
    if report.failed and seeds:
        report.sections.append(("framelink cables", "\n".join(
            f"{a} {b}: seed={seed}" for a, b, seed in seeds)))
