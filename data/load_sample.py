#!/usr/bin/python3
"""Replace the contents of the `valute` collection with the sample rates.

Usable from the command line:
    data/load_sample.py mongodb://127.0.0.1:27017/ [--db test] [--file data/sample-rates.json]
and importable:
    load_sample.load(uri, db="test")
"""
import argparse
import os
import sys

import pymongo
from bson import json_util

SAMPLE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample-rates.json")
COLLECTION = "valute"


def read_records(path=SAMPLE_FILE):
    """Return the records of an extended-JSON array file ({"$oid": ...} becomes an ObjectId)."""
    with open(path, encoding="utf-8") as f:
        return json_util.loads(f.read())


def load(uri, db="test", path=SAMPLE_FILE, timeout_ms=10000, **client_options):
    """Drop `db`.valute and insert the records of `path`; returns how many were inserted."""
    records = read_records(path)
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=timeout_ms, **client_options)
    try:
        coll = client[db][COLLECTION]
        coll.drop()
        if records:
            coll.insert_many(records)
        return len(records)
    finally:
        client.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("uri", help="MongoDB connection string")
    parser.add_argument("--db", default="test", help="database name (default: test)")
    parser.add_argument("--file", default=SAMPLE_FILE, help="extended-JSON array of records")
    args = parser.parse_args(argv)
    try:
        count = load(args.uri, args.db, args.file)
    except (OSError, ValueError, pymongo.errors.PyMongoError) as err:
        print(f"load_sample: {err}", file=sys.stderr)
        return 1
    print(f"loaded {count} records into {args.db}.{COLLECTION}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
