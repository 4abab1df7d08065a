// The review inbox page.
export function ReviewPage() {
  return <div class="page"><h2>Review Inbox</h2></div>;
}
