"""Stand-in for the optional drawing package: instead of drawing, it
appends what it was asked to draw to drawings.jsonl in save_dir; a testbed
named "broken" makes it fail."""

import json
import os


class TopologyGrapher:
    def __init__(self, testbed, task_id=None, view_graph=None, save_dir=".",
                 clean_dot=None, file_format=None):
        self.save_dir = save_dir
        self.record = {
            "testbed": str(testbed.name),
            "devices": sorted(str(name) for name in testbed.devices),
            "task_id": task_id,
            "view_graph": view_graph,
            "clean_dot": clean_dot,
            "file_format": file_format,
        }

    def topo_grapher(self):
        if self.record["testbed"] == "broken":
            raise RuntimeError("cannot draw a broken testbed")
        with open(os.path.join(self.save_dir, "drawings.jsonl"), "a") as out:
            out.write(json.dumps(self.record, sort_keys=True) + "\n")
