"""Usage analytics: when reporting is on, what goes out, and that failures stay quiet."""
import pathlib
import pydoc
import socket
import uuid

import pytest

from kovrel.analytics import kanalytics

PROJECT_TOKEN = "9b17e0c4a2f86d3b5e01c7a9d4f2b680"
DEV_CODE = "Hk3ZpR8mTx"
DEV_VARIABLE = "ANALYTICS__DEV__TOKEN"
TOKEN_SETTING = "KOVREL_ANALYTICS_TOKEN"
DEV_CODE_SETTING = "KOVREL_ANALYTICS_DEV_CODE"
NODE = 0x0242AC110002  # bit 40 clear: the user id comes from the generator


class RecordingClient:
    """Takes the analytics client's place: records what it is asked to send."""

    made = []  # every client constructed in the test, in order

    def __init__(self, token):
        self.token = token
        self.calls = []
        RecordingClient.made.append(self)

    def people_set(self, user_id, properties):
        self.calls.append(("people_set", user_id, dict(properties)))

    def track(self, user_id, event_name, properties):
        self.calls.append(("track", user_id, event_name, dict(properties)))


@pytest.fixture(autouse=True)
def offline(monkeypatch):
    """No test reaches the service: the client is replaced, and the installation
    looks like a user's (release version, no developer variable, fixed node id)."""
    RecordingClient.made = []
    monkeypatch.setattr(kanalytics, "Mixpanel", RecordingClient)
    monkeypatch.setattr(kanalytics, "__version__", "1.4.0")
    for variable in (DEV_VARIABLE, TOKEN_SETTING, DEV_CODE_SETTING):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(uuid, "getnode", lambda: NODE)
    return RecordingClient

HOSTNAME_VERSION_DEV = {"$hostname", "version", "is_dev"}


def profile_updates(client):
    return [call for call in client.calls if call[0] == "people_set"]


# --- whether reporting is on -------------------------------------------------

@pytest.mark.parametrize(
    "version, dev_variable, kwargs, enabled, dev",
    [
        ("1.4.0", None, {}, True, False),
        ("1.4.0", "something else", {}, True, False),
        ("1.4.0-DEV", None, {}, True, False),  # the version test is case-sensitive
        ("1.5.0.dev2", None, {}, False, True),
        ("1.4.0", DEV_CODE, {}, False, True),
        ("1.5.0.dev2", None, {"override": True}, True, True),
        ("1.4.0", DEV_CODE, {"override": True}, True, True),
        ("1.4.0", None, {"enable": False}, False, False),
        ("1.4.0", None, {"enable": False, "override": True}, False, False),
        ("1.5.0.dev2", None, {"enable": 0, "override": 1}, False, True),
    ],
)
def test_reporting_is_on_unless_disabled_or_a_developer_installation(offline, monkeypatch, version, dev_variable,
                                                                      kwargs, enabled, dev):
    monkeypatch.setattr(kanalytics, "__version__", version)
    if dev_variable is not None:
        monkeypatch.setenv(DEV_VARIABLE, dev_variable)

    analytics = kanalytics.Analytics(**kwargs)

    assert analytics.enabled is enabled
    assert analytics.is_dev() is dev
    assert analytics.version == version
    if not enabled:
        assert analytics.mp is None and offline.made == []
        assert not hasattr(analytics, "m_user_id")
        return
    [client] = offline.made
    assert analytics.mp is client and client.token == PROJECT_TOKEN
    [(_, user_id, properties)] = client.calls
    assert user_id == analytics.get_user()
    assert properties == {"$hostname": socket.gethostname(), "version": version, "is_dev": dev}


def test_arguments_by_position():
    analytics = kanalytics.Analytics(False, True)
    assert analytics.enabled is False


def test_an_unreadable_version_counts_as_a_developer_installation(offline, monkeypatch):
    monkeypatch.delattr(kanalytics, "__version__")
    analytics = kanalytics.Analytics()
    assert (analytics.version, analytics.is_dev(), analytics.enabled) == ("dev", True, False)
    assert offline.made == []


def test_the_developer_check_runs_once_unless_asked_again(monkeypatch):
    class Counting(kanalytics.Analytics):
        checks = 0

        def check_dev(self):
            Counting.checks += 1
            super().check_dev()

    analytics = Counting()
    assert analytics.is_dev() is False and analytics.is_dev() is False
    assert Counting.checks == 1
    monkeypatch.setattr(kanalytics, "__version__", "2.0.dev0")
    assert analytics.is_dev() is False  # stored
    analytics.check_dev()
    assert (Counting.checks, analytics.version, analytics.is_dev()) == (2, "2.0.dev0", True)


# --- the user id -------------------------------------------------------------

@pytest.mark.parametrize(
    "node, user_id",
    [
        (0x010000000000, "00000000-0000-4000-8000-0000000004d2"),  # only bit 40
        (0xFFFFFFFFFFFF, "00000000-0000-4000-8000-0000000004d2"),
        (0x000000000000, "15757075719729598363"),  # the first output of seed 0
        (0xFEFFFFFFFFFF, None),
        (NODE, None),
        (0x001122334455, None),
    ],
)
def test_the_user_id_comes_from_the_node_id(monkeypatch, node, user_id):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    expected = user_id or str(first_output(node))

    first, second = kanalytics.Analytics(), kanalytics.Analytics()

    assert first.get_user() == second.get_user() == expected
    assert profile_updates(first.mp)[0][1] == expected
    assert hasattr(first, "splitmix_seed") == (user_id is None or user_id.isdigit())


def first_output(seed):
    """The first xoshiro256+ output after seeding with SplitMix64, on plain integers."""
    mask = 2**64 - 1
    state = []
    for _ in range(4):
        seed = (seed + 0x9E3779B97F4A7C15) & mask
        z = seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        state.append(z ^ (z >> 31))
    return (state[0] + state[3]) & mask


@pytest.mark.parametrize("user_id, text", [(42, "42"), ("abc", "abc"),
                                           (uuid.UUID(int=1234, version=4), "00000000-0000-4000-8000-0000000004d2")])
def test_set_user_stores_the_text_form_and_later_reports_carry_it(user_id, text):
    analytics = kanalytics.Analytics()
    analytics.set_user(user_id)
    analytics.track("opened")
    assert analytics.get_user() == text
    assert analytics.mp.calls[-1][1] == text


# --- what profile updates and events carry --------------------------------------

def test_people_and_track_add_their_properties_to_the_callers_mapping():
    analytics = kanalytics.Analytics()
    profile = {"plan": "free", "version": "overwritten"}
    event = {"epochs": 3, "is_dev": "overwritten"}

    assert analytics.people(profile) is None
    assert analytics.track("training started", event) is None
    analytics.track(("any", "name"))

    hostname = socket.gethostname()
    assert profile == {"plan": "free", "version": "1.4.0", "$hostname": hostname, "is_dev": False}
    assert event == {"epochs": 3, "version": "1.4.0", "is_dev": False}
    user = analytics.get_user()
    assert analytics.mp.calls[1:] == [
        ("people_set", user, profile),
        ("track", user, "training started", event),
        ("track", user, ("any", "name"), {"version": "1.4.0", "is_dev": False}),
    ]


def test_a_default_mapping_is_never_shared_between_calls():
    analytics = kanalytics.Analytics()
    analytics.track("a")
    analytics.people()
    analytics.track("b")
    assert [set(call[-1]) for call in analytics.mp.calls] == [HOSTNAME_VERSION_DEV, {"version", "is_dev"},
                                                               HOSTNAME_VERSION_DEV, {"version", "is_dev"}]


def test_disable_and_enable_switch_sending():
    analytics = kanalytics.Analytics()
    analytics.disable()
    analytics.track("hidden")
    analytics.people()
    assert analytics.enabled is False and len(analytics.mp.calls) == 1
    analytics.enable()
    analytics.track("shown")
    assert analytics.enabled is True and analytics.mp.calls[-1][2] == "shown"


def test_an_object_constructed_off_never_gets_a_client(offline):
    analytics = kanalytics.Analytics(enable=False)
    analytics.enable()
    analytics.track("event")
    analytics.people({})
    assert analytics.mp is None and offline.made == []


# --- failures ------------------------------------------------------------------

class Failing(RecordingClient):
    error = RuntimeError("service unreachable")

    def people_set(self, user_id, properties):
        raise self.error

    def track(self, user_id, event_name, properties):
        raise self.error


def failing_constructor(token):
    raise ValueError("bad token")


class NoKeys:
    """A mapping that takes no keys."""

    def __setitem__(self, key, value):
        raise TypeError("read-only")


def test_a_client_that_cannot_be_created_leaves_the_object_silent(monkeypatch, capsys):
    monkeypatch.setattr(kanalytics, "Mixpanel", failing_constructor)
    analytics = kanalytics.Analytics()
    analytics.track("event")
    analytics.people()
    assert analytics.enabled is True and analytics.mp is None
    assert not hasattr(analytics, "m_user_id")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("call", [lambda a: a.people(), lambda a: a.track("event"),
                                  lambda a: a.people(NoKeys()), lambda a: a.track("event", NoKeys()),
                                  lambda a: a.people((1, 2))])
def test_failures_while_reporting_are_swallowed(monkeypatch, capsys, call):
    monkeypatch.setattr(kanalytics, "Mixpanel", Failing)
    analytics = kanalytics.Analytics()  # its own profile update fails too
    assert call(analytics) is None
    assert capsys.readouterr() == ("", "")


def test_keys_added_before_a_failure_stay():
    analytics = kanalytics.Analytics()
    analytics.mp = Failing("token")
    profile = {}
    analytics.people(profile)
    assert set(profile) == HOSTNAME_VERSION_DEV


def test_a_failing_host_name_lookup_is_swallowed(monkeypatch):
    analytics = kanalytics.Analytics()

    def no_hostname():
        raise OSError("no host name")

    monkeypatch.setattr(socket, "gethostname", no_hostname)
    analytics.people()
    analytics.track("still sent")
    assert [call[0] for call in analytics.mp.calls] == ["people_set", "track"]


@pytest.mark.parametrize("call", [lambda a: a.people(), lambda a: a.track("event")])
def test_an_interruption_is_never_swallowed(call):
    analytics = kanalytics.Analytics()
    analytics.mp = Failing("token")
    analytics.mp.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        call(analytics)


@pytest.mark.parametrize("call", [lambda a: a.people(), lambda a: a.track("event")])
def test_the_user_is_asked_for_before_the_client_is_read(call):
    read = []

    class Traced(kanalytics.Analytics):
        mp = property(lambda self: read.append("mp") or self._mp, lambda self, client: setattr(self, "_mp", client))

        def get_user(self):
            read.append("get_user")
            return super().get_user()

    analytics = Traced()
    read.clear()
    call(analytics)
    assert read == ["mp", "get_user", "mp"]  # whether it reports, then the user, then the client
    assert analytics.mp.calls[-1][1] == analytics.get_user()


def test_an_interruption_while_creating_the_client_is_not_swallowed(monkeypatch):
    def interrupted(token):
        raise KeyboardInterrupt

    monkeypatch.setattr(kanalytics, "Mixpanel", interrupted)
    with pytest.raises(KeyboardInterrupt):
        kanalytics.Analytics()


def test_other_failures_during_construction_reach_the_caller(monkeypatch):
    def no_node():
        raise OSError("no node id")

    monkeypatch.setattr(uuid, "getnode", no_node)
    with pytest.raises(OSError, match="no node id"):
        kanalytics.Analytics()


# --- settings in place of built-in secrets ------------------------------------------

@pytest.mark.parametrize("value, token", [(None, PROJECT_TOKEN), ("", PROJECT_TOKEN),
                                          ("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef")])
def test_the_project_token_is_a_setting(offline, monkeypatch, value, token):
    if value is not None:
        monkeypatch.setenv(TOKEN_SETTING, value)
    kanalytics.Analytics()
    assert offline.made[0].token == token


@pytest.mark.parametrize("setting, variable, dev", [(None, DEV_CODE, True), ("", DEV_CODE, True),
                                                    ("OtherCode1", DEV_CODE, False),
                                                    ("OtherCode1", "OtherCode1", True)])
def test_the_developer_code_is_a_setting(monkeypatch, setting, variable, dev):
    if setting is not None:
        monkeypatch.setenv(DEV_CODE_SETTING, setting)
    monkeypatch.setenv(DEV_VARIABLE, variable)
    assert kanalytics.Analytics().is_dev() is dev


def test_the_readme_says_that_only_the_developer_code_marks_a_developer_installation():
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    (row,) = [line for line in readme.read_text().splitlines() if line.startswith(f"| `{DEV_VARIABLE}` |")]
    assert f"when its value equals the developer code (`{DEV_CODE_SETTING}`" in row
    assert "any other value marks nothing" in row and DEV_CODE not in row


def test_no_secret_is_kept_or_shown(monkeypatch, capsys):
    monkeypatch.setenv(DEV_VARIABLE, DEV_CODE)
    analytics = kanalytics.Analytics(override=True)
    kept = repr(vars(analytics)) + repr(analytics)
    assert PROJECT_TOKEN not in kept and DEV_CODE not in kept
    assert PROJECT_TOKEN not in pydoc.render_doc(kanalytics.Analytics)
    assert capsys.readouterr() == ("", "")
