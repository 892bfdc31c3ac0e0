// Holds many idle event streams open through an HTTP proxy, for the memory
// figure of bench/http_forward_vs_nginx.sh.
//
//   node bench/http_idle_streams.mjs upstream PORT
//     An upstream that answers every GET with an event stream: its head and
//     one event, then silence until the client goes.
//   node bench/http_idle_streams.mjs clients URL COUNT SECONDS
//     Opens COUNT streams to URL, waits until each has its first event,
//     holds them all SECONDS, prints "open N of COUNT", and ends.

import http from 'node:http';

const [mode, ...args] = process.argv.slice(2);

if (mode === 'upstream') {
  const server = http.createServer((req, res) => {
    req.resume();
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write('data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"open"}}\n\n');
  });
  server.maxConnections = 100000;
  server.keepAliveTimeout = 0;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  server.listen(Number(args[0]), '127.0.0.1');
} else if (mode === 'clients') {
  const [url, countText, secondsText] = args;
  const count = Number(countText);
  const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  let open = 0;
  const requests = [];
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const req = http.get(url, { agent, headers: { accept: 'text/event-stream' } }, (res) => {
      res.once('data', () => { open++; resolve(); });
      res.on('error', resolve);
    });
    req.on('error', resolve);
    req.setTimeout(60000, resolve);
    requests.push(req);
  })));
  await new Promise((r) => setTimeout(r, Number(secondsText) * 1000));
  console.log(`open ${open} of ${count}`);
  for (const req of requests) req.destroy();
  process.exit(0);
} else {
  console.error('usage: http_idle_streams.mjs upstream PORT | clients URL COUNT SECONDS');
  process.exit(2);
}
