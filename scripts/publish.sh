#!/usr/bin/env bash
# The fleet's apt repository: halvo's releases, published to two distributions, canary and
# stable, signed, for the kiosks' apt and unattended-upgrades (README: "Upgrading a fleet").
#
#   scripts/publish.sh [--repo DIR] [--key-file FILE] COMMAND ...
#
#   init --key FINGERPRINT      make the repository in DIR, signed with that key
#   add DEB...                  keep a release: the packages of one version, halvo and
#                               halvo-detector for every architecture it is built for,
#                               in DIR/releases/VERSION
#   canary VERSION              the canary kiosks take VERSION
#   stable VERSION [--percent N]
#                               the stable kiosks take VERSION: N % of them (apt's phased
#                               updates, chosen by each kiosk's machine id; default 100);
#                               raise N step by step with the same command
#   rollback [canary|stable]    back to the release carried before the current one, for
#                               every kiosk (both distributions when none is named)
#   status                      what each distribution carries, its share and its history
#
# A release's packages move together: each command replaces every halvo and halvo-detector
# package of the distribution with the release's, and the staged share applies to both
# (apt chooses a kiosk's phase by the source package, halvo for both, and the version).
#
# DIR defaults to $HALVO_REPO, else ./fleet-repo. The web server serves DIR/public: the
# distributions (dists/), the packages (pool/) and the key the kiosks check them with
# (halvo-fleet.gpg). Each change is written and signed in full before it replaces the
# distribution's index, so a kiosk reads either the old release or the new one.
#
# The signing key: with --key-file (or $HALVO_SIGNING_KEY_FILE), an exported secret key
# that is imported for this command only; otherwise the operator's own gpg (GNUPGHOME, its
# agent). A rollback's older version reaches the kiosks as a downgrade: the kiosks' apt
# preference (/etc/apt/preferences.d/halvo.pref, from the package's examples) gives the
# fleet's repository a priority above the installed version.
set -euo pipefail

ORIGIN=halvo-fleet
DISTRIBUTIONS=(canary stable)
repo=${HALVO_REPO:-$PWD/fleet-repo}
key_file=${HALVO_SIGNING_KEY_FILE:-}

die() { echo "publish.sh: $*" >&2; exit 1; }
usage() { sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

while [ $# -gt 0 ]; do
  case $1 in
    --repo) repo=${2:?--repo needs a folder}; shift 2 ;;
    --key-file) key_file=${2:?--key-file needs a file}; shift 2 ;;
    -h|--help) usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
command=$1
shift

for tool in reprepro gpg dpkg-deb; do
  command -v "$tool" > /dev/null || die "$tool is missing (apt-get install reprepro gnupg dpkg-dev)"
done
repo=$(realpath -m "$repo")

# A key file is imported into a keyring of this command's own, removed on exit with its agent.
if [ -n "$key_file" ]; then
  [ -r "$key_file" ] || die "cannot read the signing key file $key_file"
  GNUPGHOME=$(mktemp -d /tmp/halvo-publish.XXXXXX)
  export GNUPGHOME
  trap 'gpgconf --homedir "$GNUPGHOME" --kill gpg-agent 2> /dev/null || true; rm -rf "$GNUPGHOME"' EXIT
  gpg --batch --quiet --import "$key_file" 2> /dev/null || die "$key_file holds no key gpg can import"
fi

rr() { reprepro --silent -b "$repo" --outdir "$repo/public" "$@"; }

fingerprint() { sed -n 's/^SignWith: //p' "$repo/conf/distributions" | head -n 1; }

check_key() {
  local fpr=$1
  gpg --batch --list-secret-keys --with-colons "$fpr" 2> /dev/null | grep -q '^sec' ||
    die "the signing key $fpr is not at hand (give --key-file, or load it into gpg's agent)"
}

require_repo() {
  [ -f "$repo/conf/distributions" ] || die "no repository in $repo (make one with: publish.sh init --key FINGERPRINT)"
}

# The version of the release DIST carries now ("" when none), and its share.
current() { tail -n 1 "$repo/history/$1" 2> /dev/null | awk '{print $2}'; }
current_percent() { tail -n 1 "$repo/history/$1" 2> /dev/null | awk '{print $3}'; }

# DIST carries release VERSION for PERCENT % of its kiosks, written and signed in one export.
publish() {
  local dist=$1 version=$2 percent=$3
  local folder=$repo/releases/$version
  compgen -G "$folder/*.deb" > /dev/null || die "no release $version (keep it first: publish.sh add DEB...)"
  check_key "$(fingerprint)"
  if [ "$percent" -lt 100 ]; then
    printf '%s Phased-Update-Percentage %s\n' halvo "$percent" halvo-detector "$percent" > "$repo/conf/override.$dist"
  else
    : > "$repo/conf/override.$dist"
  fi
  # The old release's files stay in the pool until the new index is out: a kiosk that read
  # the old one still finds them.
  rr --export=silent-never --keepunreferencedfiles removefilter "$dist" 'Package (== halvo) | Package (== halvo-detector)'
  for deb in "$folder"/*.deb; do
    rr --export=silent-never --keepunreferencedfiles includedeb "$dist" "$deb"
  done
  rr export "$dist"
  rr deleteunreferenced
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $version $percent" >> "$repo/history/$dist"
  echo "$dist: halvo $version for $percent % of its kiosks"
}

percent_of() {
  [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 0 ] && [ "$1" -le 100 ] || die "the share must be 0 to 100 (not \"$1\")"
  echo $((10#$1))
}

case $command in
  init)
    [ "${1:-}" = --key ] && [ -n "${2:-}" ] || die "usage: publish.sh init --key FINGERPRINT"
    fpr=$2
    [ ! -e "$repo/conf/distributions" ] || die "$repo already holds a repository"
    check_key "$fpr"
    mkdir -p "$repo/conf" "$repo/public" "$repo/releases" "$repo/history"
    for dist in "${DISTRIBUTIONS[@]}"; do
      cat >> "$repo/conf/distributions" << EOF
Origin: $ORIGIN
Label: halvo
Suite: $dist
Codename: $dist
Architectures: amd64 arm64
Components: main
Description: halvo photo kiosk releases, $dist
SignWith: $fpr
DebOverride: override.$dist

EOF
      : > "$repo/conf/override.$dist"
    done
    rr export
    gpg --batch --export "$fpr" > "$repo/public/halvo-fleet.gpg"
    echo "Made the repository $repo: serve $repo/public; the kiosks check it with halvo-fleet.gpg ($fpr)"
    ;;

  add)
    require_repo
    [ $# -gt 0 ] || die "usage: publish.sh add DEB..."
    version=""
    for deb in "$@"; do
      [ -f "$deb" ] || die "no package $deb"
      case $(dpkg-deb -f "$deb" Package 2> /dev/null) in
        halvo|halvo-detector) ;;
        *) die "$deb is no halvo or halvo-detector package" ;;
      esac
      v=$(dpkg-deb -f "$deb" Version)
      [ -z "$version" ] || [ "$v" = "$version" ] || die "one release at a time: $deb is $v, not $version"
      version=$v
    done
    folder=$repo/releases/$version
    if [ -d "$folder" ]; then
      for deb in "$@"; do
        kept=$folder/$(basename "$deb")
        if [ ! -f "$kept" ] || ! cmp -s "$deb" "$kept"; then
          die "release $version is kept already with other packages: give a new build a new version"
        fi
      done
      echo "Release $version is kept already"
      exit 0
    fi
    mkdir -p "$folder.new"
    cp "$@" "$folder.new/"
    (cd "$folder.new" && sha256sum -- *.deb > SHA256SUMS)
    mv "$folder.new" "$folder"
    echo "Kept release $version: $(cd "$folder" && ls -- *.deb | tr '\n' ' ')"
    ;;

  canary)
    require_repo
    [ $# -eq 1 ] || die "usage: publish.sh canary VERSION"
    publish canary "$1" 100
    ;;

  stable)
    require_repo
    version=${1:?usage: publish.sh stable VERSION [--percent N]}
    percent=100
    if [ "${2:-}" = --percent ]; then percent=$(percent_of "${3:-}"); elif [ -n "${2:-}" ]; then usage; fi
    publish stable "$version" "$percent"
    ;;

  rollback)
    require_repo
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${DISTRIBUTIONS[@]}")
    for dist in "${targets[@]}"; do
      [[ " ${DISTRIBUTIONS[*]} " == *" $dist "* ]] || die "no distribution \"$dist\" (canary or stable)"
    done
    for dist in "${targets[@]}"; do
      now=$(current "$dist")
      [ -n "$now" ] || { echo "$dist: carries no release yet, nothing to roll back"; continue; }
      before=$(awk -v now="$now" '$2 != now {v = $2} END {print v}' "$repo/history/$dist")
      [ -n "$before" ] || { echo "$dist: $now is the first release it carried, nothing to roll back"; continue; }
      publish "$dist" "$before" 100
    done
    ;;

  status)
    require_repo
    for dist in "${DISTRIBUTIONS[@]}"; do
      now=$(current "$dist")
      if [ -z "$now" ]; then
        printf '%-7s nothing published\n' "$dist"
        continue
      fi
      architectures=$(rr --list-format '${architecture} ' list "$dist" halvo)
      detectors=$(rr --list-format '${architecture} ' list "$dist" halvo-detector)
      printf '%-7s halvo %s for %s %% (%s; halvo-detector: %s)\n' "$dist" "$now" "$(current_percent "$dist")" \
        "${architectures% }" "${detectors:-none}"
      sed 's/^/          /' "$repo/history/$dist"
    done
    echo "releases kept: $(ls "$repo/releases" 2> /dev/null | grep -v '\.new$' | sort -V | tr '\n' ' ')"
    ;;

  *) usage ;;
esac
