// Serves a built page over loopback the way the shell serves it: the same files under the program's
// own content-security policy, with the digest of the page's module script added to script-src.
import { createHash } from "node:crypto";
import { readFileSync, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import type { AddressInfo } from "node:net";

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/** The program's policy, read from the header that the shell context is built from. */
export function programPolicy(repoRoot: string): string {
  const header = readFileSync(join(repoRoot, "src/include/app/shell_context.hpp"), "utf8");
  const m = /kContentSecurityPolicy\s*=\s*"([^"]*)"/.exec(header);
  if (!m) throw new Error("content-security policy not found in shell_context.hpp");
  return m[1];
}

function policyWithDigest(policy: string, html: string, dist: string): string {
  const m = /<script[^>]*type="module"[^>]*src="([^"]+)"/.exec(html);
  if (!m) return policy;
  const script = readFileSync(join(dist, normalize(m[1]).replace(/^\/+/, "")));
  const digest = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;
  let out = policy.trimEnd();
  if (!out.endsWith(";")) out += ";";
  return `${out} script-src 'self' ${digest};`;
}

/** An empty document of the page's origin, where the tests prepare storage before the page loads. */
export const BLANK_PATH = "/__blank";

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

export async function servePage(dist: string, policy: string): Promise<PageServer> {
  const root = resolve(dist);
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === BLANK_PATH) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end("<!doctype html><title></title>");
      return;
    }
    const file = resolve(root, "." + (path === "/" ? "/index.html" : path));
    if (!file.startsWith(root + "/") || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(file);
    const headers: Record<string, string> = { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") headers["Content-Security-Policy"] = policyWithDigest(policy, body.toString(), root);
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}
