"""The bundled example job: three tasks against the demo testbed."""

import os

from tolvar.runvex import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    # Each run() forks a task process that runs one test script.
    run(os.path.join(HERE, "scripts", "interfaces.sh"), taskid="interfaces",
        device="R1")
    run(os.path.join(HERE, "scripts", "routing.py"), taskid="routing",
        neighbors=2)
    run(os.path.join(HERE, "scripts", "ping.sh"), taskid="ping")
