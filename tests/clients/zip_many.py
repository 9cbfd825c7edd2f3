#!/usr/bin/env python3
"""The archive of 70,000 small files, and the 413 past 100,000 entries (zip_large.py)."""
import sys

import harness
import zip_large

if __name__ == "__main__":
    sys.exit(harness.main(zip_large.test_many_files, sys.argv))
