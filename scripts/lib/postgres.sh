# shellcheck shell=bash
# Private PostgreSQL clusters. They open no TCP port: the only way in is a socket in a directory that only the
# cluster's owner may enter, which is why they need no password and never collide with one another.

readonly CLUSTER_ROLE=parlivox

# Runs a command as the owner of our clusters: the caller, or `postgres` for root, whom PostgreSQL refuses.
as_cluster_owner() {
  if is_root; then
    (cd / && setpriv --reuid postgres --regid postgres --init-groups "$@")
  else
    "$@"
  fi
}

give_to_cluster_owner() {
  chmod 700 "$1"
  if is_root; then chown postgres: "$1"; fi
}

# Debian keeps the server programs off PATH, in a directory for each major version. A cluster needs the version that
# made it; a new one takes the newest.
postgres_program() {
  local cluster=$1 program=$2 version
  if [[ -f $cluster/PG_VERSION ]]; then
    version=$(<"$cluster/PG_VERSION")
  else
    version=$(printf '%s\n' /usr/lib/postgresql/*/bin/initdb | cut -d/ -f5 | sort -n | tail -1)
  fi
  shift 2
  as_cluster_owner env PATH="/usr/lib/postgresql/$version/bin:$PATH" PGDATA="$cluster" "$program" "$@"
}

# create_cluster DIRECTORY [INITDB_OPTION...]: DIRECTORY must be empty and belong to the cluster owner.
create_cluster() {
  postgres_program "$1" initdb --username "$CLUSTER_ROLE" --auth-local trust --auth-host reject \
    --encoding UTF8 --locale C.UTF-8 "${@:2}" >/dev/null
}

# start_cluster DIRECTORY [NAME=VALUE...]: starts it with these settings and sets CLUSTER_SOCKETS.
start_cluster() {
  local cluster=$1 setting options=
  # Not inside the cluster: a socket's path may be about a hundred bytes long at most.
  CLUSTER_SOCKETS=$(mktemp -d /tmp/parlivox-socket.XXXXXX)
  give_to_cluster_owner "$CLUSTER_SOCKETS"
  for setting in "listen_addresses=" "port=5432" "unix_socket_directories=$CLUSTER_SOCKETS" "${@:2}"; do
    options+=" -c $setting"
  done
  if ! postgres_program "$cluster" pg_ctl start --silent --wait --log "$cluster/server.log" --options "$options"; then
    tail -n 20 "$cluster/server.log" >&2
    die "PostgreSQL did not start"
  fi
}

# stop_cluster DIRECTORY MODE: does nothing to a cluster that is not running.
stop_cluster() {
  if postgres_program "$1" pg_ctl status &>/dev/null; then
    postgres_program "$1" pg_ctl stop --silent --wait --mode "$2"
  fi
  if [[ -n ${CLUSTER_SOCKETS:-} ]]; then rm -rf "$CLUSTER_SOCKETS"; fi
}

# cluster_url DATABASE: the connection string of a database in the started cluster.
cluster_url() { printf 'postgresql:///%s?host=%s&port=5432&user=%s' "$1" "$CLUSTER_SOCKETS" "$CLUSTER_ROLE"; }

# cluster_query DATABASE SQL: prints the bare result.
cluster_query() { psql --no-psqlrc --quiet --no-align --tuples-only --dbname "$(cluster_url "$1")" --command "$2"; }
