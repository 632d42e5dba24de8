"""python3 -m quavelin.corpus: songs rendered into a folder on a Dask cluster."""
import argparse
import sys

from . import DEFAULT_MAX_SECONDS, FORMATS, render


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog="python3 -m quavelin.corpus",
        description="Render MIDI songs into a folder on a Dask cluster (a local one without --scheduler); "
                    "DIR/manifest.csv lists every song with its status.")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core, at most 4)")
    parser.add_argument("--soundfont", metavar="FILE", action="append", help="a SoundFont (may be repeated)")
    parser.add_argument("--config", metavar="FILE", help="the configuration file (default: the installed one)")
    parser.add_argument("--rate", type=int, default=44100, metavar="N", help="frames per second (44100)")
    parser.add_argument("--format", choices=list(FORMATS), default="flac", help="the files' format (flac)")
    parser.add_argument("--stems", choices=["channel", "track"],
                        help="a file per channel (or track) that sounds as well")
    parser.add_argument("--labels", action="store_true", help="NAME.notes.csv and NAME.json beside each file")
    parser.add_argument("--max-seconds", type=float, default=DEFAULT_MAX_SECONDS, metavar="S",
                        help=f"stop a song that renders past S seconds ({DEFAULT_MAX_SECONDS})")
    parser.add_argument("-o", dest="out_dir", required=True, metavar="DIR", help="the folder the files go in")
    parser.add_argument("songs", nargs="+", metavar="SONG")
    return parser.parse_args(arguments)


def main(arguments=None):
    options = parse(sys.argv[1:] if arguments is None else arguments)
    client = None
    if options.scheduler:
        from dask.distributed import Client
        client = Client(options.scheduler)
    try:
        rows = render(options.songs, options.out_dir, client=client, soundfont=options.soundfont,
                      config=options.config, stems=options.stems, labels=options.labels, format=options.format,
                      rate=options.rate, max_seconds=options.max_seconds,
                      workers=options.workers)
    finally:
        if client is not None:
            client.close()
    failed = [row for row in rows if row["status"] != "rendered"]
    print(f"{len(rows) - len(failed)} of {len(rows)} songs rendered into {options.out_dir}"
          + (f"; {len(failed)} not (see manifest.csv)" if failed else ""))
    return 0  # the songs that failed are rows of the manifest


if __name__ == "__main__":
    sys.exit(main())
