/// The greeting for `name`.
pub fn greeting(name: &str) -> String {
    format!("Hello, {name}!")
}

// Never called: the one warning the main job's `zelko warnings` shows.
fn shout(name: &str) -> String {
    name.to_uppercase()
}

#[cfg(test)]
mod tests {
    #[test]
    fn greets_by_name() {
        assert_eq!(super::greeting("Cargo"), "Hello, Cargo!");
    }
}
