"""Stand-in for the optional clean telemetry: appends what it was handed
for each task to telemetry.jsonl in $SCOURBY_TELEMETRY_DIR."""

import json
import os


def add_clean_usage_data(plugin, task):
    record = {
        "plugin": str(plugin.name),
        "task": str(task.taskid),
        "clean_files": [str(f) for f in (plugin.clean_files or [])],
    }
    path = os.path.join(os.environ["SCOURBY_TELEMETRY_DIR"], "telemetry.jsonl")
    with open(path, "a") as out:
        out.write(json.dumps(record, sort_keys=True) + "\n")
