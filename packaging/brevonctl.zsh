#compdef brevonctl
# zsh completion for brevonctl: groups, commands, options, project files
# (.bvp), JSON and CSV files, and the simulator's token names. The commands
# and options are the program's own command table ('brevonctl __complete
# zsh', between the markers below; packaging_completion_zsh checks that they
# agree), so completing runs no program.

# >>> the command table: 'brevonctl __complete zsh' prints it; packaging_completion_zsh checks that they agree
_brevonctl_groups=(project token sim line)
# GROUP: its commands. GROUP/COMMAND: its positionals' kinds, comma-separated (-: none), then each
# option, with :KIND when it takes a value (text, file, bvp, json, csv, db, token, one-of:WORD,WORD).
typeset -gA _brevonctl_table
_brevonctl_table=(
  project 'new show import'
  project/new '- --id:text --defaults --from-token --out:bvp --password-file:file --empty-password'
  project/show 'bvp --password-file:file --empty-password'
  project/import 'json --out:bvp --password-file:file --empty-password'
  token 'read-memory write-memory read-counters write-counters write-counter-config increment decrement read-encrypted encrypt decrypt format program verify'
  token/read-memory 'bvp --sector:text --json --password-file:file --empty-password'
  token/write-memory 'bvp --sector:text --password-file:file --empty-password'
  token/read-counters 'bvp --counter:text --json --password-file:file --empty-password'
  token/write-counters 'bvp --counter:text --password-file:file --empty-password'
  token/write-counter-config 'bvp --counter:text --password-file:file --empty-password'
  token/increment 'bvp --counter:text --json --password-file:file --empty-password'
  token/decrement 'bvp --counter:text --json --password-file:file --empty-password'
  token/read-encrypted 'bvp --counter:text --with-password:text --json --password-file:file --empty-password'
  token/encrypt 'bvp --with-password:text --data:text --json --password-file:file --empty-password'
  token/decrypt 'bvp --with-password:text --data:text --json --password-file:file --empty-password'
  token/format '- --id:text --match:one-of:exact,ignore-low --format-password:text --format-password-file:file --json'
  token/program 'bvp --json --password-file:file --empty-password'
  token/verify 'bvp --json --password-file:file --empty-password'
  sim 'list add remove show plug unplug fault latency feed'
  sim/list '- --json'
  sim/add '- --id:text --fresh --programmed --unplugged --format-password:text --memory:text --ram:text --protect:text --passwords:text --password-bits:text --counters:text --counter-bits:text --behaviour:text'
  sim/remove 'token --id:token'
  sim/show 'token --id:token --json'
  sim/plug 'token --id:token'
  sim/unplug 'token --id:token'
  sim/fault 'token --id:token --on:one-of:talk,find,start,end --at:text --sticky --clear --status:text --talk-status:text --unplug --bad-check --zero-counter --reply-counter:text --status-byte:text --proposal:text'
  sim/latency 'text'
  sim/feed 'text --id:text --idle:text --keep --programmed --behaviour:text --events:text'
  line 'init upgrade run report show recover export manifest'
  line/init 'db --station-role:text'
  line/upgrade 'db --station-role:text'
  line/run 'bvp --records:db --create-records --count:text --format --format-password:text --format-password-file:file --format-present --serial:text --data:csv --data-restart --random-keys:text --records-password-file:file --station:text --batch:text --events:file --password-file:file --empty-password'
  line/report 'db --batch:text --csv --json'
  line/show 'db,text --keys --records-password-file:file --json'
  line/recover 'db --station:text'
  line/export 'db --batch:text --to:file --out:file --pem --records-password-file:file --station:text'
  line/manifest 'db --batch:text --sign-key:file --sign-cert:file --passphrase-file:file --out:file --pem'
)
# <<< the command table

# The simulator's token names, read from the bench without running the
# program (whose first use of a bench would create it).
_brevonctl_sim_tokens() {
  local dir f
  if [[ -n ${BREVON_SIM_DIR-} ]]; then dir=$BREVON_SIM_DIR
  elif [[ ${XDG_STATE_HOME-} == /* ]]; then dir=$XDG_STATE_HOME/brevon-sim
  else dir=$HOME/.local/state/brevon-sim
  fi
  for f in "$dir"/token-*.txt(N); do
    f=${f:t}
    f=${f#token-}
    print -r -- "${f%.txt}"
  done
}

# A word of the kind the table gives (a positional's or an option value's);
# text is not completed.
_brevonctl_value() {
  local kind=$1
  case $kind in
    bvp|json|csv) _files -g "*.$kind" ;;
    file|db) _files ;;
    token) local -a tokens=(${(f)"$(_brevonctl_sim_tokens)"}); compadd -Q -a tokens ;;
    one-of:*) local -a choices=(${(s:,:)${kind#one-of:}}); compadd -a choices ;;
  esac
}

_brevonctl() {
  local -a before
  before=("${(@)words[2,CURRENT-1]}")
  # The global --verbose comes first; "help GROUP COMMAND" completes like "GROUP COMMAND".
  while [[ ${before[1]-} == --verbose ]]; do shift before; done
  local help=
  [[ ${before[1]-} == help ]] && { help=1; shift before }
  local group=${before[1]-} cmd=${before[2]-} prev=${words[CURRENT-1]}

  if (( ${#before} == 0 )); then
    local -a groups=($_brevonctl_groups)
    [[ -n $help ]] || groups+=(help --help --version --verbose)
    compadd -a groups
    return
  fi
  if (( ${#before} == 1 )); then
    local -a cmds=(${=_brevonctl_table[$group]-})
    compadd -a cmds
    return
  fi
  [[ -n $help ]] && return
  local entry=${_brevonctl_table[$group/$cmd]-}
  [[ -n $entry ]] || return
  local -a positionals=(${(s:,:)${entry%% *}}) table_words=(${=${entry#* }})
  [[ $entry == *" "* ]] || table_words=()
  [[ ${positionals[1]} == - ]] && positionals=()
  local word w
  # An option that takes a value: complete the value.
  for word in $table_words; do
    if [[ $word == *:* && ${word%%:*} == $prev ]]; then
      _brevonctl_value "${word#*:}"
      return
    fi
  done
  # Options given are not offered again; positionals filled are counted.
  local -A used
  local given=0 i
  for (( i = 3; i <= ${#before}; i++ )); do
    w=${before[i]}
    if [[ $w == --* ]]; then
      used[$w]=1
      for word in $table_words; do
        if [[ $word == *:* && ${word%%:*} == $w ]]; then
          (( i++ ))
          [[ $w == --id && ${positionals[1]-} == token ]] && (( given++ ))
        fi
      done
    else
      (( given++ ))
    fi
  done
  local -a options
  for word in $table_words; do
    [[ -n ${used[${word%%:*}]-} ]] || options+=(${word%%:*})
  done
  options+=(--help)
  if [[ ${words[CURRENT]} == -* ]] || (( given >= ${#positionals} )); then
    compadd -a options
    return
  fi
  _brevonctl_value "${positionals[given + 1]}"
}

# Autoloaded from $fpath this file is the completion function's body; sourced
# by hand it registers itself.
if [[ ${zsh_eval_context[-1]-} == loadautofunc ]]; then
  _brevonctl "$@"
else
  compdef _brevonctl brevonctl 2>/dev/null
fi
