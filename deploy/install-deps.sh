#!/usr/bin/env bash
# What the deploy tests need, from Debian's packages: the deploy profile of
# the project's one installer holds the list.
exec "$(dirname "$0")/../scripts/install-deps.sh" deploy
