"""Usage analytics, offline: the anonymous user id and what a report carries.

The real client would send to the analytics service; this tour swaps in one that prints.
"""
import uuid

from kovrel.analytics import kanalytics


class PrintingClient:
    def __init__(self, token):
        pass

    def people_set(self, user_id, properties):
        print(f"profile update for {user_id}: {properties}")

    def track(self, user_id, event_name, properties):
        print(f"event {event_name!r} for {user_id}: {properties}")


def main():
    kanalytics.Mixpanel = PrintingClient
    analytics = kanalytics.Analytics(override=True)  # report even from a developer installation
    print("node id", hex(uuid.getnode()), "-> user id", analytics.get_user())
    analytics.track("tour finished", {"steps": 3})
    analytics.disable()
    analytics.track("not sent")


if __name__ == "__main__":
    main()
