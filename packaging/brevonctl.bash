# bash completion for brevonctl: groups, commands, options, project files
# (.bvp), JSON files, and the simulator's token names.
# Self-contained (no bash-completion helpers needed), so a plain
# `source` of this file is enough as well.

# >>> the command table: 'brevonctl __complete bash' prints it; packaging_completion checks that they agree
_brevonctl_groups="project token sim line"
# GROUP: its commands. GROUP/COMMAND: its positionals' kinds, comma-separated (-: none), then each
# option, with :KIND when it takes a value (text, file, bvp, json, csv, db, token, one-of:WORD,WORD).
_brevonctl_table() {
    case $1 in
        project) REPLY="new show import" ;;
        project/new) REPLY="- --id:text --defaults --from-token --out:bvp --password-file:file --empty-password" ;;
        project/show) REPLY="bvp --password-file:file --empty-password" ;;
        project/import) REPLY="json --out:bvp --password-file:file --empty-password" ;;
        token) REPLY="read-memory write-memory read-counters write-counters write-counter-config increment decrement read-encrypted encrypt decrypt format program verify" ;;
        token/read-memory) REPLY="bvp --sector:text --json --password-file:file --empty-password" ;;
        token/write-memory) REPLY="bvp --sector:text --password-file:file --empty-password" ;;
        token/read-counters) REPLY="bvp --counter:text --json --password-file:file --empty-password" ;;
        token/write-counters) REPLY="bvp --counter:text --password-file:file --empty-password" ;;
        token/write-counter-config) REPLY="bvp --counter:text --password-file:file --empty-password" ;;
        token/increment) REPLY="bvp --counter:text --json --password-file:file --empty-password" ;;
        token/decrement) REPLY="bvp --counter:text --json --password-file:file --empty-password" ;;
        token/read-encrypted) REPLY="bvp --counter:text --with-password:text --json --password-file:file --empty-password" ;;
        token/encrypt) REPLY="bvp --with-password:text --data:text --json --password-file:file --empty-password" ;;
        token/decrypt) REPLY="bvp --with-password:text --data:text --json --password-file:file --empty-password" ;;
        token/format) REPLY="- --id:text --match:one-of:exact,ignore-low --format-password:text --format-password-file:file --json" ;;
        token/program) REPLY="bvp --json --password-file:file --empty-password" ;;
        token/verify) REPLY="bvp --json --password-file:file --empty-password" ;;
        sim) REPLY="list add remove show plug unplug fault latency feed" ;;
        sim/list) REPLY="- --json" ;;
        sim/add) REPLY="- --id:text --fresh --programmed --unplugged --format-password:text --memory:text --ram:text --protect:text --passwords:text --password-bits:text --counters:text --counter-bits:text --behaviour:text" ;;
        sim/remove) REPLY="token --id:token" ;;
        sim/show) REPLY="token --id:token --json" ;;
        sim/plug) REPLY="token --id:token" ;;
        sim/unplug) REPLY="token --id:token" ;;
        sim/fault) REPLY="token --id:token --on:one-of:talk,find,start,end --at:text --sticky --clear --status:text --talk-status:text --unplug --bad-check --zero-counter --reply-counter:text --status-byte:text --proposal:text" ;;
        sim/latency) REPLY="text" ;;
        sim/feed) REPLY="text --id:text --idle:text --keep --programmed --behaviour:text --events:text" ;;
        line) REPLY="init upgrade run report show recover export manifest" ;;
        line/init) REPLY="db --station-role:text" ;;
        line/upgrade) REPLY="db --station-role:text" ;;
        line/run) REPLY="bvp --records:db --create-records --count:text --format --format-password:text --format-password-file:file --format-present --serial:text --data:csv --data-restart --random-keys:text --records-password-file:file --station:text --batch:text --events:file --password-file:file --empty-password" ;;
        line/report) REPLY="db --batch:text --csv --json" ;;
        line/show) REPLY="db,text --keys --records-password-file:file --json" ;;
        line/recover) REPLY="db --station:text" ;;
        line/export) REPLY="db --batch:text --to:file --out:file --pem --records-password-file:file --station:text" ;;
        line/manifest) REPLY="db --batch:text --sign-key:file --sign-cert:file --passphrase-file:file --out:file --pem" ;;
        *) REPLY="" ;;
    esac
}
# <<< the command table

# The simulator's token names, read from the bench directory without running
# brevonctl (whose first use of a bench would create it).
_brevonctl_sim_tokens() {
    local dir
    if [[ -n ${BREVON_SIM_DIR-} ]]; then
        dir=$BREVON_SIM_DIR
    elif [[ ${XDG_STATE_HOME-} == /* ]]; then
        dir=$XDG_STATE_HOME/brevon-sim
    else
        dir=$HOME/.local/state/brevon-sim
    fi
    local f
    for f in "$dir"/token-*.txt; do
        [[ -e $f ]] || continue
        f=${f##*/token-}
        printf '%s\n' "${f%.txt}"
    done
}

# The words of the list that start with CUR, each quoted for the command
# line: nothing in a word (a bench file's name) is ever expanded, neither
# here nor when the completed line runs.
_brevonctl_offer() {
    local cur=$1 word
    shift
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
    done
    return 0
}

# Files with the given extension, and directories to walk into.
_brevonctl_files() {
    local ext=$1 cur=$2 IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$cur"))
    if [[ -n $ext ]]; then
        COMPREPLY+=($(compgen -f -X "!*.$ext" -- "$cur"))
    else
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
}

# A word of the kind the table gives (a positional's or an option value's);
# text is not completed.
_brevonctl_value() {
    local kind=$1 cur=$2
    case $kind in
        bvp | json) _brevonctl_files "$kind" "$cur" ;;
        file | csv | db) _brevonctl_files "" "$cur" ;;
        token) local -a tokens
               mapfile -t tokens < <(_brevonctl_sim_tokens)
               _brevonctl_offer "$cur" "${tokens[@]}" ;;
        one-of:*) local -a choices
                  IFS=, read -ra choices <<<"${kind#one-of:}"
                  _brevonctl_offer "$cur" "${choices[@]}" ;;
    esac
}

_brevonctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()

    # Words before the cursor, "help" dropped: "help token format" completes
    # like "token format".
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    # The global --verbose comes before the group and changes no completion.
    while [[ ${words[0]-} == --verbose ]]; do words=("${words[@]:1}"); done
    local help=""
    [[ ${words[0]-} == help ]] && { help=1; words=("${words[@]:1}"); }
    local group=${words[0]-} command=${words[1]-}
    local REPLY

    if ((${#words[@]} == 0)); then
        if [[ -n $help ]]; then
            read -ra REPLY <<<"$_brevonctl_groups"
            _brevonctl_offer "$cur" "${REPLY[@]}"
        else
            read -ra REPLY <<<"$_brevonctl_groups help --help --version --verbose"
            _brevonctl_offer "$cur" "${REPLY[@]}"
        fi
        return
    fi
    if ((${#words[@]} == 1)); then
        _brevonctl_table "$group"
        [[ -n $REPLY ]] || return
        local -a names
        read -ra names <<<"$REPLY"
        [[ -n $help ]] || names+=(--help)
        _brevonctl_offer "$cur" "${names[@]}"
        return
    fi
    # "help GROUP COMMAND" is complete.
    [[ -n $help ]] && return

    _brevonctl_table "$group/$command"
    [[ -n $REPLY ]] || return
    local -a positionals table_words
    IFS=, read -ra positionals <<<"${REPLY%% *}"
    [[ ${positionals[0]} == - ]] && positionals=()
    table_words=()
    [[ $REPLY == *" "* ]] && read -ra table_words <<<"${REPLY#* }"

    # An option that takes a value: complete the value.
    local word
    for word in "${table_words[@]}"; do
        if [[ $word == *:* && ${word%%:*} == "$prev" ]]; then
            _brevonctl_value "${word#*:}" "$cur"
            return
        fi
    done
    # The words given so far: options used (each is offered once) and
    # positionals filled (the option that stands in for one counts as it).
    local -A used=()
    local given=0 i w
    for ((i = 2; i < ${#words[@]}; i++)); do
        w=${words[i]}
        if [[ $w == --* ]]; then
            used[$w]=1
            for word in "${table_words[@]}"; do
                [[ $word == *:* && ${word%%:*} == "$w" ]] && { ((i++)); [[ $w == --id && ${positionals[0]-} == token ]] && ((given++)); }
            done
        else
            ((given++))
        fi
    done
    local -a options=()
    for word in "${table_words[@]}"; do
        [[ -n ${used[${word%%:*}]-} ]] || options+=("${word%%:*}")
    done
    options+=(--help)

    if [[ $cur == -* ]] || ((given >= ${#positionals[@]})); then
        _brevonctl_offer "$cur" "${options[@]}"
        return
    fi
    _brevonctl_value "${positionals[given]}" "$cur"
}
complete -F _brevonctl brevonctl
