// The real OpenID provider for the sign-in flow test: the npm package
// oidc-provider on a random loopback port, with one registered client for
// yarvo-server. Usage: node provider.mjs REDIRECT_URI CLIENT_SECRET
// Prints "issuer URL" once it listens; ends when its standard input closes.
import http from 'node:http';
import Provider from 'oidc-provider';

const [redirectUri, secret] = process.argv.slice(2);
const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: 'yarvo-server',
    client_secret: secret,
    redirect_uris: [redirectUri],
    response_types: ['code'],
    grant_types: ['authorization_code'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
  // Like Google: the e-mail and the name ride in the ID token itself.
  conformIdTokenClaims: false,
  pkce: { required: () => true },
  cookies: { keys: ['yarvo-test-cookies'] },
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return { sub: `sub-${id}`, email: `${id}@example.com`, email_verified: true, name: `User ${id}` };
      },
    };
  },
});
// The test reads only the first line and then closes its end of the pipe;
// the development pages' warnings must not write into the closed pipe.
process.stdout.on('error', () => {});
for (const k of ['log', 'info', 'warn']) console[k] = () => {};
server.on('request', provider.callback());
process.stdout.write(`issuer ${issuer}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
