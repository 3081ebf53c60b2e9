#!/usr/bin/env bash
# Installs the Debian packages the dataset builder and the trainer need (tools/dataset, tools/training) on
# top of the project's own: the speech synthesizers and a threaded BLAS for PyTorch. Data packages are
# never installed: the dataset builder downloads and unpacks them into its cache.
set -euo pipefail
exec "$(dirname "$0")/install-deps.sh" espeak-ng flite libopenblas0-pthread
