# bash completion for brevonctl: groups, commands, options, project files
# (.bvp), JSON files, and the simulator's token names.
# Self-contained (no bash-completion helpers needed), so a plain
# `source` of this file is enough as well.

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

_brevonctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()

    # Words before the cursor, "help" dropped: "help token format" completes
    # like "token format".
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    # The global --verbose comes before the group and changes no completion.
    while [[ ${words[0]-} == --verbose ]]; do words=("${words[@]:1}"); done
    [[ ${words[0]-} == help ]] && words=("${words[@]:1}")
    local group=${words[0]-} command=${words[1]-}

    local groups="project token sim line help --help --version --verbose"
    local project_commands="new show import"
    local token_commands="read-memory write-memory read-counters write-counters write-counter-config
        increment decrement read-encrypted encrypt decrypt verify format program"
    local sim_commands="list add remove show plug unplug fault latency feed"
    local line_commands="init run report show recover"

    if ((${#words[@]} == 0)); then
        COMPREPLY=($(compgen -W "$groups" -- "$cur"))
        return
    fi

    # Option values.
    case $prev in
        --password-file | --format-password-file | --records-password-file | --data)
            _brevonctl_files "" "$cur"
            return ;;
        --out)
            _brevonctl_files bvp "$cur"
            return ;;
        --match)
            COMPREPLY=($(compgen -W "exact ignore-low" -- "$cur"))
            return ;;
        --on)
            COMPREPLY=($(compgen -W "talk find start end" -- "$cur"))
            return ;;
        --id)
            [[ $group == sim && $command != add ]] &&
                COMPREPLY=($(compgen -W "$(_brevonctl_sim_tokens)" -- "$cur"))
            return ;;
        --records)
            _brevonctl_files "" "$cur"
            return ;;
        --sector | --counter | --with-password | --format-password | --at | --status | --idle | \
        --serial | --random-keys | --count | --batch | \
        --talk-status | --reply-counter | --status-byte | --proposal | --memory | --ram | --protect | \
        --passwords | --password-bits | --counters | --counter-bits)
            return ;;
    esac

    if ((${#words[@]} == 1)); then
        case $group in
            project) COMPREPLY=($(compgen -W "$project_commands --help" -- "$cur")) ;;
            token) COMPREPLY=($(compgen -W "$token_commands --help" -- "$cur")) ;;
            sim) COMPREPLY=($(compgen -W "$sim_commands --help" -- "$cur")) ;;
            line) COMPREPLY=($(compgen -W "$line_commands --help" -- "$cur")) ;;
        esac
        return
    fi

    local password="--password-file --empty-password"
    local options="" positional=""
    case $group/$command in
        project/new) options="--id --defaults --from-token --out $password" ;;
        project/show) options="$password"; positional=bvp ;;
        project/import) options="--out $password"; positional=json ;;
        token/read-memory | token/write-memory) options="--sector $password --json"; positional=bvp ;;
        token/read-counters | token/write-counters | token/write-counter-config)
            options="--counter $password --json"; positional=bvp ;;
        token/increment | token/decrement) options="--counter $password --json"; positional=bvp ;;
        token/read-encrypted) options="--counter --with-password $password --json"; positional=bvp ;;
        token/encrypt | token/decrypt) options="--with-password --data $password --json"; positional=bvp ;;
        token/verify) options="$password --json"; positional=bvp ;;
        token/program) options="$password"; positional=bvp ;;
        token/format) options="--id --match --format-password --format-password-file" ;;
        sim/list) options="--json" ;;
        sim/show) options="--id --json"; positional=token ;;
        sim/remove | sim/plug | sim/unplug) options="--id"; positional=token ;;
        sim/add) options="--id --fresh --programmed --unplugged --format-password --memory --ram --protect
            --passwords --password-bits --counters --counter-bits" ;;
        sim/latency) options="" ;;
        sim/feed) options="--id --idle --keep --programmed" ;;
        line/init) options=""; positional=any ;;
        line/run) options="--records --create-records --count --format --format-password --format-password-file
            --format-present --serial --data --data-restart --random-keys --records-password-file --password-file
            --empty-password --station --batch"; positional=bvp ;;
        line/report) options="--batch --csv --json"; positional=any ;;
        line/recover) options="--station"; positional=any ;;
        line/show) options="--keys --records-password-file --empty-password"; positional=any ;;
        sim/fault) options="--id --on --at --sticky --clear --status --talk-status --unplug --bad-check
            --zero-counter --reply-counter --status-byte --proposal"; positional=token ;;
        *) return ;;
    esac
    options+=" --help"

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $positional in
        bvp) _brevonctl_files bvp "$cur" ;;
        json) _brevonctl_files json "$cur" ;;
        token) COMPREPLY=($(compgen -W "$(_brevonctl_sim_tokens)" -- "$cur")) ;;
        any) _brevonctl_files "" "$cur" ;;
        *) COMPREPLY=($(compgen -W "$options" -- "$cur")) ;;
    esac
}
complete -F _brevonctl brevonctl
