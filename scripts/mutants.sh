#!/bin/sh
# A mutation run over the core (docs/testing.md, "The protocol in virtual
# time, and the mutation run"): every mutant built in a scratch build folder
# (build-mutants/) and tested with `ctest -L host`; the survivors are printed
# with their place. Long: not part of CI.
#   sh scripts/mutants.sh [--sample N] [--seed S] [--ops literal,swap,...] [--list] [FILE...]
exec python3 "$(dirname "$0")/mutants.py" "$@"
