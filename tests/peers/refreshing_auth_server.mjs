// An MCP server over streamable HTTP with its own authorization server on one port, for the
// sign-in and token refresh tests: dynamic registration, PKCE, an /authorize that redirects at
// once, access tokens that expire after TOKEN_TTL seconds, refresh tokens that rotate (ROTATE=0
// answers refreshes without a new one), and the RFC 9207 issuer in the redirect as ISS says:
// "none" (not announced), "right", "wrong", or "omit" (announced but left out).
// Usage: PORT=<port> [TOKEN_TTL=60] [ROTATE=1] [ISS=none] node refreshing_auth_server.mjs
// GET /stats answers {"authorization_code": n, "refresh_token": n} (grants served so far).
import { randomUUID } from 'node:crypto';
import express from 'express';
import * as z from 'zod/v4';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { createOAuthMetadata, mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';

const port = Number(process.env.PORT);
const ttl = Number(process.env.TOKEN_TTL ?? '60');
const rotate = (process.env.ROTATE ?? '1') !== '0';
const issMode = process.env.ISS ?? 'none';
const origin = `http://127.0.0.1:${port}`;
const issuerUrl = new URL(origin);
const mcpUrl = new URL('/mcp', origin);
const stats = { authorization_code: 0, refresh_token: 0 };

const clients = new Map();
const codes = new Map();
const accessTokens = new Map();
const refreshTokens = new Map();

function issue(clientId, scopes, resource, withRefresh) {
  const access = randomUUID();
  accessTokens.set(access, { clientId, scopes, resource, expiresAt: Math.floor(Date.now() / 1000) + ttl });
  const out = { access_token: access, token_type: 'bearer', expires_in: ttl, scope: scopes.join(' ') };
  if (withRefresh) {
    const refresh = randomUUID();
    refreshTokens.set(refresh, { clientId, scopes, resource });
    out.refresh_token = refresh;
  }
  return out;
}

const provider = {
  clientsStore: {
    async getClient(id) { return clients.get(id); },
    async registerClient(client) { clients.set(client.client_id, client); return client; },
  },
  async authorize(client, params, res) {
    if (!client.redirect_uris.includes(params.redirectUri)) throw new Error('Unregistered redirect_uri');
    const code = randomUUID();
    codes.set(code, { client, params });
    const target = new URL(params.redirectUri);
    target.searchParams.set('code', code);
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    if (issMode === 'right') target.searchParams.set('iss', issuerUrl.href);
    if (issMode === 'wrong') target.searchParams.set('iss', 'https://impostor.example/');
    res.redirect(target.toString());
  },
  async challengeForAuthorizationCode(_client, code) {
    const data = codes.get(code);
    if (!data) throw new Error('Invalid authorization code');
    return data.params.codeChallenge;
  },
  async exchangeAuthorizationCode(client, code) {
    const data = codes.get(code);
    if (!data || data.client.client_id !== client.client_id) throw new Error('Invalid authorization code');
    codes.delete(code);
    stats.authorization_code += 1;
    return issue(client.client_id, data.params.scopes ?? [], data.params.resource?.href, true);
  },
  async exchangeRefreshToken(client, refreshToken) {
    const data = refreshTokens.get(refreshToken);
    if (!data || data.clientId !== client.client_id) throw new Error('Invalid refresh token');
    stats.refresh_token += 1;
    if (rotate) refreshTokens.delete(refreshToken);
    return issue(client.client_id, data.scopes, data.resource, rotate);
  },
  async verifyAccessToken(token) {
    const data = accessTokens.get(token);
    if (!data) throw new Error('Invalid token');
    return { token, clientId: data.clientId, scopes: data.scopes, expiresAt: data.expiresAt, resource: data.resource ? new URL(data.resource) : undefined };
  },
};

const app = express();
app.use(express.json());
const metadata = createOAuthMetadata({ provider, issuerUrl });
if (issMode !== 'none') metadata.authorization_response_iss_parameter_supported = true;
app.get('/.well-known/oauth-authorization-server', (_req, res) => res.json(metadata));
app.get('/stats', (_req, res) => res.json(stats));
app.use(mcpAuthRouter({ provider, issuerUrl, resourceServerUrl: mcpUrl }));

const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp` });
app.post('/mcp', bearer, async (req, res) => {
  const server = new McpServer({ name: 'refreshing-auth-server', version: '1.0.0' });
  server.registerTool('greet', { description: 'Greets someone', inputSchema: { name: z.string() } },
    async ({ name }) => ({ content: [{ type: 'text', text: `Hello, ${name}!` }] }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => { transport.close(); server.close(); });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
});

app.listen(port, '127.0.0.1', () => console.log(`refreshing auth server listening on ${port}`));
