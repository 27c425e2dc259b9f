# Sourced by the scripts that fetch from Debian: debianMirror prints the mirror this machine
# already uses for Debian, read from its own apt configuration.

debianMirror()
{
    local uri
    uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(IDENTIFIER)' 2>/dev/null \
            | awk '$3 == "Packages" && $2 !~ /security|updates|backports/ { print $1; exit }')
    if [ -z "$uri" ]; then
        uri=$(grep -rhE '^(deb|URIs:)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
                | grep -v security | grep -oE '(https?|file)://[^ ]+' | head -n 1)
    fi
    [ -n "$uri" ] || { echo "no Debian mirror found in the apt configuration" >&2; exit 1; }
    echo "${uri%/}"
}
