"""Start-up stops when a plugin cannot initialise: the updater refuses an
endpoint that is not https (test builds let ORMI_TEST_UPDATER_ENDPOINT replace
the configured one), and the build of the application fails with its error."""

import harness
from harness import SessionTestCase

ERROR = "The configured updater endpoint must use a secure protocol like `https`."


class PluginInitFailure(SessionTestCase):
    def test_an_updater_endpoint_without_https_stops_start_up(self):
        svc = self.session.service()
        cases = [
            # (endpoint, the one line on standard error or None: start-up goes on)
            ("http://127.0.0.1:47443/api/desktop/latest", "error while building the application: " + ERROR),
            ("ftp://127.0.0.1/latest", "error while building the application: " + ERROR),
            (harness.SERVICE_ORIGIN + "/api/desktop/latest", None),
        ]
        for endpoint, line in cases:
            with self.subTest(endpoint=endpoint):
                _, reports = svc.mark()
                shell = self.session.start_shell(env={"ORMI_TEST_UPDATER_ENDPOINT": endpoint})
                if line is None:
                    svc.wait_report({"kind": "loaded"}, timeout=30, since=reports)
                    shell.stop()
                    self.session.bus.wait_name_gone("dev.solvar.ormi.SingleInstance", timeout=10)
                    continue
                self.assertEqual(shell.wait(timeout=30), 1)
                lines = [l for l in shell.stderr().splitlines() if l.strip()]
                self.assertEqual(lines, [line])
                self.assertEqual(self.session.x.client_windows(), [])
                self.assertEqual(len(svc.reports), reports, "no page loaded")


if __name__ == "__main__":
    harness.main()
