# shellcheck shell=bash disable=SC2034  # sourced: the variables it sets are the sourcing scripts'
# A PostgreSQL server of the run's own, for the scenarios that keep leases in
# it (scaleout.sh) and the benchmarks that keep host reservations in it: in a
# temp dir (/tmp/qev-pg.*), trust authentication, reachable only through a
# unix socket there, which servers in any network namespace reach by "host":
# the socket's folder. Sourced after lib.sh.

# The suite's PostgreSQL (15 on Debian 12, 17 on 13, 18 on unstable).
PG_BIN=${QEV_PG_BIN:-$(for bin in /usr/lib/postgresql/*/bin; do [ -d "$bin" ] && echo "$bin"; done | sort -V | tail -n 1)}
# Only names the socket file (.s.PGSQL.PORT): the server listens on no TCP port.
PG_PORT=5432
PG_DIR=""
PG_DB=""
PG_LOG_MARK=0

pg_can_run() {  # dies when PostgreSQL or kea-admin is missing
    local tool
    for tool in initdb pg_ctl psql; do
        [ -x "$PG_BIN/$tool" ] || qev_die "no $PG_BIN/$tool: run scripts/setup.sh (package postgresql)"
    done
    command -v kea-admin >/dev/null || qev_die "no kea-admin: run scripts/setup.sh (package kea-admin)"
    id postgres >/dev/null 2>&1 || qev_die "no postgres user: run scripts/setup.sh (package postgresql)"
}

# --- the PostgreSQL server ----------------------------------------------------

as_postgres() {  # initdb refuses root; the data dir belongs to postgres
    (cd "$PG_DIR" && runuser -u postgres -- "$@")
}

# pg_sql SQL [ROLE [DATABASE]]: one statement, on the scenario's database by
# default; rows as space-separated fields, no headers.
pg_sql() {
    "$PG_BIN/psql" -X -q -A -t -F ' ' -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" \
        -U "${2:-kea}" -d "${3:-$PG_DB}" -c "$1"
}

# A run killed outright (e.g. by a CTest timeout) leaves its PostgreSQL server
# running: stop the servers of runs whose owner process is gone.
pg_reap_stale() {
    local dir owner pid
    for dir in /tmp/qev-pg.*; do
        [ -f "$dir/owner.pid" ] || continue
        owner=$(cat "$dir/owner.pid" 2>/dev/null) || continue
        kill -0 "$owner" 2>/dev/null && continue
        pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null)
        if [ -n "$pid" ] && grep -qF "$dir/data" "/proc/$pid/cmdline" 2>/dev/null; then
            kill -QUIT "$pid" 2>/dev/null || true   # the postmaster's immediate shutdown
            sleep 1
        fi
        rm -rf "$dir"
    done
}

# Starts the run's PostgreSQL server in a temp dir of its own (trust
# authentication, unix socket only) and prepares the database kea_template:
# the Kea schema through kea-admin, and the audit table. Each scenario gets a
# fresh copy of it (pg_new_db). pg_stop stops the server and removes the dir.
pg_start() {
    PG_DIR=$(mktemp -d /tmp/qev-pg.XXXXXX)
    chmod 755 "$PG_DIR"
    echo $$ >"$PG_DIR/owner.pid"
    chown postgres:postgres "$PG_DIR"
    as_postgres "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres --auth=trust --no-locale -E UTF8 \
        --no-sync >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log" >&2; return 1; }
    as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/postgres.log" -w -t 30 \
        -o "-c listen_addresses='' -k $PG_DIR -p $PG_PORT" start >/dev/null \
        || { cat "$PG_DIR/postgres.log" >&2; return 1; }
    pg_sql "CREATE ROLE kea LOGIN CREATEDB" postgres postgres && \
        pg_sql "CREATE DATABASE kea_template OWNER kea" postgres postgres || return 1
    kea-admin db-init pgsql -h "$PG_DIR" -P "$PG_PORT" -u kea -p kea -n kea_template \
        >"$PG_DIR/kea-admin.log" 2>&1 || { cat "$PG_DIR/kea-admin.log" >&2; return 1; }
    pg_sql "$(cat <<'EOF'
CREATE TABLE lease4_audit (
    seq bigserial PRIMARY KEY, op text NOT NULL, address bigint NOT NULL,
    hwaddr bytea, old_hwaddr bytea, expire timestamptz);
CREATE FUNCTION lease4_audit_row() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        INSERT INTO lease4_audit (op, address, hwaddr, old_hwaddr, expire)
            VALUES (TG_OP, OLD.address, OLD.hwaddr, OLD.hwaddr, OLD.expire);
        RETURN OLD;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO lease4_audit (op, address, hwaddr, old_hwaddr, expire)
            VALUES (TG_OP, NEW.address, NEW.hwaddr, OLD.hwaddr, NEW.expire);
    ELSE
        INSERT INTO lease4_audit (op, address, hwaddr, expire)
            VALUES (TG_OP, NEW.address, NEW.hwaddr, NEW.expire);
    END IF;
    RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER lease4_audit AFTER INSERT OR UPDATE OR DELETE ON lease4
    FOR EACH ROW EXECUTE FUNCTION lease4_audit_row();
EOF
)" kea kea_template
}

pg_new_db() {  # NAME: a fresh database from kea_template for the next scenario
    PG_DB=$1
    PG_LOG_MARK=$(wc -l <"$PG_DIR/postgres.log")
    pg_sql "CREATE DATABASE $PG_DB TEMPLATE kea_template" kea postgres
}

pg_stop() {
    [ -n "$PG_DIR" ] && [ -d "$PG_DIR" ] || return 0
    if [ -f "$PG_DIR/data/postmaster.pid" ]; then
        local pid
        pid=$(head -n 1 "$PG_DIR/data/postmaster.pid")
        as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -t 10 stop >/dev/null 2>&1 \
            || kill -KILL "$pid" 2>/dev/null || true
    fi
    if [ "${QEV_KEEP:-0}" = 1 ]; then
        qev_log "kept $PG_DIR"
    else
        rm -rf "$PG_DIR"
    fi
    PG_DIR=""
}

# The server outlives the scenarios: these traps stop it after qev_cleanup,
# and replace those qev_setup installs.
pg_traps() {
    trap 'qev_cleanup; pg_stop' EXIT
    trap 'qev_cleanup; pg_stop; exit 130' INT
    trap 'qev_cleanup; pg_stop; exit 143' TERM
}
