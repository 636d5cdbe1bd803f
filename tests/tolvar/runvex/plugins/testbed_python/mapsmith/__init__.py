"""Stand-in for the optional drawing package: instead of a drawing it
writes what it was given to topology.json in save_dir, and fails for a
testbed named "broken" after writing a partial drawing."""

import json
import os


class TopologyGrapher:
    def __init__(self, testbed, save_dir, clean_dot, file_format):
        self.testbed = testbed
        self.save_dir = save_dir
        self.clean_dot = clean_dot
        self.file_format = file_format

    def topo_grapher(self):
        name = str(self.testbed.name)
        if name == "broken":
            with open(os.path.join(self.save_dir, "broken.pdf"), "w") as out:
                out.write("partial")
            raise RuntimeError("cannot draw " + name)
        record = {
            "testbed": name,
            "devices": [str(d) for d in self.testbed.devices],
            "os": str(self.testbed.devices["R1"].os),
            "clean_dot": self.clean_dot,
            "file_format": self.file_format,
        }
        with open(os.path.join(self.save_dir, "topology.json"), "w") as out:
            json.dump(record, out, sort_keys=True)
