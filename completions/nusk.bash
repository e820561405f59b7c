# bash completion for nusk                                   -*- shell-script -*-
#
# Installed as share/bash-completion/completions/nusk, where bash-completion loads it the first
# time Tab is pressed after "nusk"; it can also be sourced from ~/.bashrc. Completes the options,
# the model identifiers after -m/--model (the catalogue's and those of nusk's model list cache),
# the variant suffixes after a known identifier and ":" (-m openai/gpt-5.5:nitro), files after
# -o/--image-output and folders after -S/--session-dir, the template names after -t/--template,
# nothing after -x/--extract (a number). Works with or without the bash-completion package.

# The model catalogue, in the order `nusk` lists it with the /models command.
_nusk_models=(
    anthropic/claude-opus-4.7
    anthropic/claude-opus-4.8
    anthropic/claude-opus-5
    anthropic/claude-sonnet-4.6
    anthropic/claude-sonnet-5
    deepseek/deepseek-v4-flash-0731
    deepseek/deepseek-v4-pro
    google/gemini-3.5-flash
    google/gemini-3.6-flash
    google/gemma-4-31b-it
    moonshotai/kimi-k2.6
    moonshotai/kimi-k3
    openai/gpt-5.5
    openai/gpt-5.6-luna
    openai/gpt-5.6-terra
    openai/gpt-5.6-sol
    openrouter/auto
    perplexity/sonar
    qwen/qwen3.6-27b
    z-ai/glm-5.2
    google/gemini-2.5-flash-image
    google/gemini-3.1-flash-image
)

# The variant suffixes the service documents, in the order nusk offers them after "ID:".
_nusk_variants=(:nitro :floor :exacto :thinking :free :extended :online)

# The identifiers of the service's model lists that nusk keeps in its cache file (see "Model
# list cache" in the manual), one a line. Each row of the file is a line of its own that begins
# with {"id":"...", so no JSON reader is needed; identifiers with escapes are left out, and so
# is one that is not printable UTF-8 (a control character of C0 or C1, DEL, an invalid byte),
# as nusk leaves such rows out. Run in a subshell: it sets LC_ALL to compare bytes.
_nusk_cached_models()
{
    local cache=${XDG_CACHE_HOME:-}
    [[ $cache == /* ]] || cache=${HOME:-}/.cache
    cache+=/nusk/models.json
    [[ -f $cache && -r $cache ]] || return 0
    local LC_ALL=C
    # Printable ASCII, or a whole UTF-8 character other than U+0080..U+009F.
    local printable=$'^([ -~]|\xc2[\xa0-\xbf]|[\xc3-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]'
    printable+=$'|[\xe1-\xec\xee\xef][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]'
    printable+=$'|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]'
    printable+=$'|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf])+$'
    local line id
    while IFS= read -r line; do
        [[ $line == '{"id":"'* ]] || continue
        id=${line#'{"id":"'}
        id=${id%%'"'*}
        [[ -n $id && $id != *\\* && $id =~ $printable ]] && printf '%s\n' "$id"
    done <"$cache"
}

# The names of the templates, one a line: the files NAME.toml of the templates folder beside the
# config file, and the [templates.NAME] tables of the config file (a header on a line of its own).
# Only names nusk can take from a file name are offered: letters, digits, "_" and "-".
_nusk_templates()
{
    local config
    if [[ -n ${NUSK_CONFIG+set} ]]; then
        config=$NUSK_CONFIG
    elif [[ ${XDG_CONFIG_HOME:-} == /* ]]; then
        config=$XDG_CONFIG_HOME/nusk/config.toml
    elif [[ -n ${HOME:-} ]]; then
        config=$HOME/.config/nusk/config.toml
    fi
    [[ -n ${config:-} ]] || return 0
    local dir=templates
    [[ $config == */* ]] && dir=${config%/*}/templates
    local LC_ALL=C path name line
    for path in "$dir"/*.toml; do
        name=${path##*/}
        name=${name%.toml}
        [[ -f $path && $name =~ ^[A-Za-z0-9_-]+$ ]] && printf '%s\n' "$name"
    done
    [[ -f $config && -r $config ]] || return 0
    while IFS= read -r line; do
        [[ $line =~ ^[[:blank:]]*\[[[:blank:]]*templates\.([A-Za-z0-9_-]+)[[:blank:]]*\][[:blank:]]*(#.*)?$ ]] &&
            printf '%s\n' "${BASH_REMATCH[1]}"
    done <"$config"
}

_nusk_options=(
    -m --model -p --prompt -s --system -S --session-dir -o --image-output -x --extract --json -c --continue
    -t --template
    -v --version -h --help
)

_nusk()
{
    # With ":" in COMP_WORDBREAKS (the default) bash splits "ID:VARIANT" into "ID", ":" and
    # "VARIANT" ("a::b" into "a", "::" and "b"). Those pieces are joined again where the line has
    # no blank between them, as bash-completion's _get_comp_words_by_ref -n : does, so that what
    # follows sees whole words; readline then replaces only the text after the last ":", so the
    # candidates lose what comes before it (as __ltrim_colon_completions does).
    local -a words=()
    local cword=0 i piece blanks at line=${COMP_LINE-}
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        piece=${COMP_WORDS[i]}
        blanks=${line%%[![:blank:]]*}
        line=${line#"$blanks"}
        at=
        [[ -n $piece && $line == "$piece"* ]] && at=1 line=${line#"$piece"}
        if ((i > 1)) && [[ -n $at && -z $blanks && ${COMP_WORDBREAKS-} == *:* ]] &&
            [[ $piece =~ ^:+$ || ${COMP_WORDS[i - 1]} =~ ^:+$ ]]; then
            words[${#words[@]} - 1]+=$piece
        else
            words+=("$piece")
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    local whole=${words[cword]}
    local cur=$whole prev= option= prefix=
    ((cword > 0)) && prev=${words[cword - 1]}
    COMPREPLY=()

    # "--model=ID": with "=" in COMP_WORDBREAKS (the default) bash splits the word there, so the
    # option is the previous word (cursor just after "=") or the one before it; without, the
    # whole "--model=ID" is the current word and every candidate keeps its "--model=".
    if [[ $cur == = && $prev == -* ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((cword > 1)); then
        option=${words[cword - 2]}
    elif [[ $cur == -*=* ]]; then
        option=${cur%%=*}
        prefix=${cur%%=*}=
        cur=${cur#*=}
    else
        option=$prev
    fi

    # Options are written with one or two dashes: -model, --model, -m and --m are the same.
    local what=
    case ${option#-} in
        -m | m | -model | model) what=model ;;
        -o | o | -image-output | image-output) what=file ;;
        -S | S | -session-dir | session-dir) what=dir ;;
        -t | t | -template | template) what=template ;;
        -p | p | -prompt | prompt | -s | s | -system | system) return ;; # free text
        -x | x | -extract | extract) return ;;                           # a block number
    esac

    case $what in
        model)
            # The catalogue first, in its order, then the cached identifiers it does not have.
            local id
            local -A known=()
            for id in "${_nusk_models[@]}"; do
                known[$id]=1
                [[ $id == "$cur"* ]] && COMPREPLY+=("$prefix$id")
            done
            while IFS= read -r id; do
                [[ -z ${known[$id]:-} && $id == "$cur"* ]] && COMPREPLY+=("$prefix$id")
                known[$id]=1
            done < <(_nusk_cached_models)
            # After a known identifier and ":", its variants the list does not have already.
            local base=${cur%:*} suffix
            if [[ $cur == *:* && -n ${known[$base]:-} ]]; then
                for suffix in "${_nusk_variants[@]}"; do
                    id=$base$suffix
                    [[ -z ${known[$id]:-} && $id == "$cur"* ]] && COMPREPLY+=("$prefix$id")
                done
            fi
            ;;
        template)
            local name
            while IFS= read -r name; do
                [[ $name == "$cur"* ]] && COMPREPLY+=("$prefix$name")
            done < <(_nusk_templates | sort -u)
            ;;
        file | dir)
            local flag=-f
            [[ $what == dir ]] && flag=-d
            if [[ -z $prefix ]] && declare -F _filedir >/dev/null; then
                # bash-completion: quoting, "~" and the folder markers handled for us
                if [[ $what == dir ]]; then _filedir -d; else _filedir; fi
            else
                compopt -o filenames 2>/dev/null
                local path
                while IFS= read -r path; do
                    COMPREPLY+=("$prefix$path")
                done < <(compgen "$flag" -- "$cur")
            fi
            ;;
        *)
            if [[ -z $cur || $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "${_nusk_options[*]}" -- "$cur")
            fi
            ;;
    esac

    if [[ $whole != "${COMP_WORDS[COMP_CWORD]}" && $whole == *:* ]]; then
        local colon_word=${whole%"${whole##*:}"}
        COMPREPLY=("${COMPREPLY[@]#"$colon_word"}")
    fi
}

complete -F _nusk nusk
