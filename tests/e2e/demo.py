"""The demo as scripts/demo.sh sets it up, for end-to-end tests: the stand-in
configured by ormi_service.serve_demo and the demo page of
tests/support/service/pages/app.html, with the test agent added so that a test
can press the page's buttons.

    agents, info = demo.serve(session, release_dir=None, tampered=False)
    demo.press(agents, "btn-update")
"""

import os

import agent
import harness  # puts tests/support/service on the path
from agent import Agents
from ormi_service import serve_demo
from service import PAGES_DIR, REPORT_SCRIPT

# The command the page prints, as a user types it in the checkout.
HANDOVER = "bash scripts/demo.sh"


def demo_page():
    with open(os.path.join(PAGES_DIR, "app.html"), encoding="utf-8") as fh:
        html = fh.read()
    extra = "<script>%s</script><script>%s</script>\n" % (REPORT_SCRIPT, agent.AGENT_PAGE)
    return html.replace("</body>", extra + "</body>", 1)


def serve(session, release_dir=None, tampered=False):
    """The stand-in service with the demo's feed, pages and tray probe; returns
    (Agents, the /demo.json answer)."""
    svc = session.service()
    agents = Agents(svc, path="/agent")
    info = serve_demo(svc, release_dir, tampered, HANDOVER, bus_env=session.child_env())
    svc.route("/app", demo_page(), content_type="text/html; charset=utf-8")
    return svc, agents, info


def press(agents, button_id, label="main"):
    """Clicks a button (or link) of the demo page, as a user would."""
    agents.run(label, "document.getElementById(%r).click(); return null" % button_id)
