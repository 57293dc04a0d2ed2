# Progress of the long steps of a first run, for the scripts of tools/ to
# source: a line now and then instead of a silent wait or a flood.
# Logs go to build-logs/ of the checkout (OSTREL_LOG_DIR names another).

log_dir() {
  local dir=${OSTREL_LOG_DIR:-$PWD/build-logs}
  mkdir -p "$dir"
  echo "$dir"
}

# "3m05s" for a number of seconds.
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Reads a build's output (ninja's "[done/total] ..." lines) and prints a line
# each time another tenth of its steps is done; `prefix` goes before each.
build_progress() {
  local prefix=$1 shown=-1 start=$SECONDS line done total tenth
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    tenth=$((done * 10 / total))
    [ "$tenth" -gt "$shown" ] || continue
    shown=$tenth
    printf '%s%3d%% of the build (%d of %d steps), %s so far\n' "$prefix" $((tenth * 10)) "$done" "$total" \
      "$(minutes $((SECONDS - start)))"
  done
}

# Reads apt-get's status lines (APT::Status-Fd) and prints a line each time
# the download or the installation gets another fifth further.
apt_progress() {
  local prefix=$1 phase="" shown=-1 kind rest percent step
  while IFS=: read -r kind rest; do
    case $kind in
      dlstatus) percent=${rest#*:} percent=${percent%%:*} ;;
      pmstatus) percent=${rest#*:} percent=${percent%%:*} ;;
      *) continue ;;
    esac
    [ "$kind" = "$phase" ] || { phase=$kind shown=-1; }
    step=$(( ${percent%%.*} / 20 ))
    [ "$step" -gt "$shown" ] || continue
    shown=$step
    printf '%s%s: %d%%\n' "$prefix" "$([ "$kind" = dlstatus ] && echo downloading || echo unpacking and setting up)" \
      $((step * 20))
  done
}
