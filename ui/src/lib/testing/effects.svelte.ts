export function effectRoot(fn: () => void): () => void {
  return $effect.root(() => {
    $effect(() => fn());
  });
}
