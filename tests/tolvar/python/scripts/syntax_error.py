def main(runtime):
    return (
