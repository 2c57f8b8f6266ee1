"""Panels: a screen split into a sidebar and a main view, each with its own
background, border and camera; a text placed in the sidebar; then one setting
changed, which travels alone.

    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_panels.py

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import kovrel


def main():
    with kovrel.Context() as context:
        sidebar = (context.panel("sidebar", width=0.25, height=1.0, navigation="static", has_border=False)
                   .set_background_gradient(top_left=(0.1, 0.1, 0.2), bottom_right=(0.0, 0.0, 0.05))
                   .update())
        view = (context.panel("view", width=0.75, height=1.0, screen_x=0.25, navigation="3d")
                .set_background_color((0.02, 0.02, 0.03))
                .set_border_color((0.4, 0.6, 0.9)).set_border_alpha(0.5)
                .set_camera(position=(0, 2, 12), aim=(0, 0, 0))
                .update())
        title = context.text("kovrel").font("roboto-mono-bold").font_size(0.3).color((0.9, 0.9, 1.0))
        title.position(0, 4, 0).send_to(sidebar)
        title.update()
        print("panels", sidebar.get_name(), "and", view.get_name(), "are on the screen")

        view.set_width(0.7).update()  # only the width travels this time
        print("the main view is now", view.width, "of the screen wide")


if __name__ == "__main__":
    main()
