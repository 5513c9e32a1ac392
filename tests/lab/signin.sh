# Sign-ins through the lab's OpenID provider, driven over plain HTTP the way
# a browser would (its login and consent forms, its cookies, the redirects),
# from the "internet" namespace. Sourced by run.sh after the server is up.

# absolute LOCATION BASE_URL
absolute() {
  case "$1" in
    http://* | https://*) echo "$1" ;;
    *) echo "$(echo "$2" | sed -E 's#^(https?://[^/]+).*#\1#')$1" ;;
  esac
}

# oidcFlow LOGIN START_URL: prints the URL of the program's callback (with the code).
oidcFlow() {
  local login=$1 url=$2 jar="$work/jar.$1" hdr="$work/oidc.hdr" body="$work/oidc.body" code loc action prompt form
  rm -f "$jar"
  for _ in $(seq 1 20); do
    inNS inet curl -s -c "$jar" -b "$jar" -D "$hdr" -o "$body" "$url" || fail "sign-in: $url did not answer"
    code=$(awk 'NR==1 {print $2}' "$hdr")
    loc=$(tr -d '\r' <"$hdr" | sed -n 's/^[Ll]ocation: *//p' | head -1)
    if [ "$code" = 302 ] || [ "$code" = 303 ]; then
      loc=$(absolute "$loc" "$url")
      case "$loc" in http://127.0.0.1:*/cb\?code=*) echo "$loc"; return 0 ;; esac
      url=$loc
      continue
    fi
    [ "$code" = 200 ] || fail "sign-in: $url answered $code"
    # The provider's login or consent page: fill in its form and send it.
    action=$(grep -o 'action="[^"]*"' "$body" | head -1 | sed 's/^action="//; s/"$//')
    prompt=$(grep -o 'name="prompt" value="[a-z]*"' "$body" | head -1 | sed 's/.*value="//; s/"$//')
    [ -n "$action" ] && [ -n "$prompt" ] || fail "sign-in: no form on $url"
    form="prompt=$prompt"
    [ "$prompt" = login ] && form="$form&login=$login&password=anything"
    inNS inet curl -s -c "$jar" -b "$jar" -D "$hdr" -o "$body" \
      -H 'Content-Type: application/x-www-form-urlencoded' --data "$form" "$(absolute "$action" "$url")"
    loc=$(tr -d '\r' <"$hdr" | sed -n 's/^[Ll]ocation: *//p' | head -1)
    [ -n "$loc" ] || fail "sign-in: the form on $url led nowhere"
    url=$(absolute "$loc" "$url")
  done
  fail "sign-in: no code after 20 pages"
}

jsonField() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const v=JSON.parse(s)[process.argv[1]];process.stdout.write(v===undefined?"":String(v))})' "$1"; }

# networkKey LOGIN: signs LOGIN in as the program would and prints the account's network key.
networkKey() {
  local verifier ch cb code tok
  verifier=$(node -e 'console.log(require("crypto").randomBytes(32).toString("hex"))')
  ch=$(printf '%s' "$verifier" | sha256sum | cut -d' ' -f1)
  cb=$(oidcFlow "$1" "$public/r/acct/google/start?port=5123&ch=$ch&device=Lab")
  code=${cb#*code=}
  tok=$(inNS inet curl -s -H 'Content-Type: application/json' \
    --data "{\"code\":\"$code\",\"verifier\":\"$verifier\"}" "$public/r/acct/google/finish" | jsonField token)
  [ -n "$tok" ] || fail "sign-in: no token for $1"
  inNS inet curl -s -H "Authorization: Bearer $tok" "$public/r/acct/keys" | jsonField auth_key
}
