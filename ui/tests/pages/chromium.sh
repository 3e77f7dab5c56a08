#!/bin/sh
# Starts Debian's headless shell of Chromium for the page tests with every --disable-features list it is
# given joined into one: Chromium reads only the last, and Playwright passes its own list before the
# harness's.
features=
for arg do
  shift
  case $arg in
    --disable-features=*) features=${features:+$features,}${arg#--disable-features=} ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec /usr/bin/chromium-headless-shell "$@" ${features:+"--disable-features=$features"}
