greeting = "hello " + preset


def main(runtime):
    runtime.seen = "main ran"
    return [runtime.name, greeting, __name__, __file__.endswith("job.py")]
