"""Usage analytics, offline: the anonymous user id and what a report carries.

The real client would send to the analytics service; this tour swaps in one that prints.

    pip install ".[analytics]"           # the group it needs
    python examples/analytics_usage.py

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import sys

try:  # the library of the group it needs, before anything is reported
    from kovrel.analytics import kanalytics
except ModuleNotFoundError as missing:
    sys.exit(f'analytics_usage.py needs the group "analytics" (no module named {missing.name!r}): '
             'pip install "kovrel[analytics]"')


class PrintingClient:
    def __init__(self, token):
        pass

    def people_set(self, user_id, properties):
        print(f"profile update for {user_id}: {properties}")

    def track(self, user_id, event_name, properties):
        print(f"event {event_name!r} for {user_id}: {properties}")


def main():
    real_client, kanalytics.Mixpanel = kanalytics.Mixpanel, PrintingClient
    try:
        analytics = kanalytics.Analytics(override=True)  # report even from a developer installation
        # The machine's node id itself is never shown or sent: only the id derived from it.
        print("anonymous user id:", analytics.get_user())
        analytics.track("tour finished", {"steps": 3})
        analytics.disable()
        analytics.track("not sent")
    finally:
        kanalytics.Mixpanel = real_client


if __name__ == "__main__":
    main()
