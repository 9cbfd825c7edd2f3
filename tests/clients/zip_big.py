#!/usr/bin/env python3
"""The archive of a folder holding a 5 GiB sparse file, through ranges and whole (zip_large.py)."""
import sys

import harness
import zip_large

if __name__ == "__main__":
    sys.exit(harness.main(zip_large.test_big_folder, sys.argv))
