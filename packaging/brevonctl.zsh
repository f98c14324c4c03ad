#compdef brevonctl
# zsh completion for brevonctl. The commands and options are read from the
# installed program's own help texts ("brevonctl GROUP --help", "brevonctl
# GROUP COMMAND --help"), so the completion knows exactly what the program
# it completes for accepts; file arguments complete .bvp projects, JSON and
# CSV files, and the simulator's token names come from the bench directory.

# The commands of a group: the alternatives after "brevonctl GROUP" in its usage.
_brevonctl_commands() {
  local group=$1
  command brevonctl "$group" --help 2>/dev/null |
    grep -oE "brevonctl $group [a-z|-]+" | cut -d' ' -f3 | tr '|' '\n' | sort -u
}

# The options one command's help names (the group's when it has no own help).
_brevonctl_options() {
  local group=$1 cmd=$2
  { command brevonctl "$group" "$cmd" --help 2>/dev/null || command brevonctl "$group" --help 2>/dev/null; } |
    grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9]' | sort -u
}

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

_brevonctl() {
  local -a before
  before=("${(@)words[2,CURRENT-1]}")
  # The global --verbose comes first; "help GROUP COMMAND" completes like "GROUP COMMAND".
  while [[ ${before[1]-} == --verbose ]]; do shift before; done
  [[ ${before[1]-} == help ]] && shift before
  local group=${before[1]-} cmd=${before[2]-} prev=${words[CURRENT-1]}

  if (( ${#before} == 0 )); then
    local -a groups=(project token sim line help --help --version --verbose)
    compadd -a groups
    return
  fi
  if (( ${#before} == 1 )); then
    local -a cmds=(${(f)"$(_brevonctl_commands "$group")"})
    compadd -a cmds
    return
  fi
  case $prev in
    --password-file|--records-password-file|--format-password-file) _files; return ;;
    --out) _files -g '*.bvp'; return ;;
    --data) [[ $group == line ]] && { _files -g '*.csv'; return }; return ;;
    --records) _files -g '*.db'; return ;;
    --match) compadd exact ignore-low; return ;;
    --on) compadd talk find start end; return ;;
    --id|--sector|--counter|--with-password|--count|--serial|--random-keys|--batch|--at|--idle|--format-password|--memory|--ram|--protect|--passwords|--password-bits|--counters|--counter-bits|--behaviour|--status|--talk-status|--reply-counter|--status-byte|--proposal)
      return ;;
  esac
  if [[ ${words[CURRENT]} == -* ]]; then
    local -a opts=(${(f)"$(_brevonctl_options "$group" "$cmd")"})
    compadd -a opts
    return
  fi
  case $group in
    sim)
      case $cmd in
        show|remove|plug|unplug|fault) local -a tokens=(${(f)"$(_brevonctl_sim_tokens)"}); compadd -a tokens ;;
      esac ;;
    project)
      [[ $cmd == import ]] && _files -g '*.json' || _files -g '*.bvp' ;;
    line)
      [[ $cmd == run ]] && _files -g '*.bvp' || _files -g '*.db' ;;
    *) _files -g '*.bvp' ;;
  esac
}

# Autoloaded from $fpath this file is the completion function's body; sourced
# by hand it registers itself.
if [[ ${zsh_eval_context[-1]-} == loadautofunc ]]; then
  _brevonctl "$@"
else
  compdef _brevonctl brevonctl 2>/dev/null
fi
