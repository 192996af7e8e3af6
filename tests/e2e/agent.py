"""An agent page for end-to-end tests: every shell window that loads it asks the
service for snippets of script to run and reports their results, so a test can
drive any window's page by its label.

    agents = Agents(svc)                  # routes /app to the agent page
    agents.wait_ready("main")
    value = agents.run("main", "return await __shell.app.version()")
"""

import itertools
import json
import threading

AGENT_PAGE = """
const label = window.__shell ? window.__shell.window.label : 'none';
// Each page load is its own instance: a poll still pending from a page that
// has gone (a restart, a reload) never takes the jobs meant for its successor.
const instance = Math.random().toString(36).slice(2);
report({kind: 'agent-ready', label, instance, href: location.href, ua: navigator.userAgent});
(async () => {
  // Each poll names how many jobs this page has taken: a poll that the engine
  // gave up on (a navigation stops the page's loads) while the service already
  // answered it with a job leaves that job to the next poll.
  let taken = 0;
  for (;;) {
    let job;
    try {
      const r = await fetch('/agent/next?instance=' + instance + '&taken=' + taken, {cache: 'no-store'});
      if (r.status !== 200) continue;
      job = await r.json();
    } catch (e) {
      await new Promise((ok) => setTimeout(ok, 200));
      continue;
    }
    taken++;
    const {id, code} = job;
    let out;
    try {
      out = {ok: true, value: await (new Function('return (async () => {' + code + '})()'))()};
    } catch (e) {
      out = {ok: false, error: typeof e === 'string' ? e : String(e && e.message || e)};
    }
    report(Object.assign({kind: 'agent-result', label, id}, out));
  }
})();
"""


class AgentError(AssertionError):
    pass


class Agents:
    def __init__(self, svc, path="/app"):
        self.svc = svc
        self._jobs = {}  # instance -> every job queued for it, in order
        self._cond = threading.Condition()
        self._ids = itertools.count(1)
        svc.page(path, AGENT_PAGE)
        svc.route("/agent/next", self._next, prefix=True)

    def _next(self, request):
        query = request.query
        instance = query.get("instance", [""])[0]
        try:
            taken = int(query.get("taken", ["0"])[0])
        except ValueError:
            return 400, {}, b"taken is not a number\n"
        with self._cond:
            jobs = self._jobs.setdefault(instance, [])
            if not self._cond.wait_for(lambda: len(jobs) > taken, timeout=5):
                return 204, {}, b""
            job = jobs[taken]
        return 200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, json.dumps(job).encode()

    def wait_ready(self, label, timeout=30, since=0):
        return self.svc.wait_report({"kind": "agent-ready", "label": label}, timeout=timeout, since=since)

    def instance(self, label):
        """The page instance most recently loaded in the window `label`."""
        ready = [r for r in self.svc.reports if r.get("kind") == "agent-ready" and r.get("label") == label]
        if not ready:
            raise AgentError("no agent page has loaded in window %s" % label)
        return ready[-1]["instance"]

    def send(self, label, code):
        """Queues `code` for the page now loaded in window `label`; returns the job id."""
        job_id = next(self._ids)
        instance = self.instance(label)
        with self._cond:
            self._jobs.setdefault(instance, []).append({"id": job_id, "code": code})
            self._cond.notify_all()
        return job_id

    def result(self, job_id, timeout=30):
        return self.svc.wait_report({"kind": "agent-result", "id": job_id}, timeout=timeout)

    def run(self, label, code, timeout=30):
        """Runs `code` (an async function body) in the page of window `label`; returns its value
        or raises AgentError with the rejection."""
        r = self.result(self.send(label, code), timeout)
        if not r["ok"]:
            raise AgentError(r["error"])
        return r.get("value")

    def reject(self, label, code, timeout=30):
        """Runs `code` expecting it to throw; returns the error text."""
        r = self.result(self.send(label, code), timeout)
        if r["ok"]:
            raise AgentError("expected a rejection, got %r" % (r.get("value"),))
        return r["error"]
