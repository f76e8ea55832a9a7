# A harness that fails right away, saying why on standard error.
echo "fatal: the profile could not be read" >&2
echo "second complaint" >&2
exit 3
